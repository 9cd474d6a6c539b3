#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class CaptureTest : public EdgeTest {};

TEST_F(CaptureTest, BeforeTheBrokerIsKnownDatagramsCountAsNolink) {
  make(base_config());
  capture(0, {1, 2, 3});
  capture(0, {4});
  capture(1, {});
  EXPECT_EQ(e().stats().captured, 3u);
  EXPECT_EQ(e().stats().captured_bytes, 4u);
  EXPECT_EQ(e().stats().nolink, 3u);
  EXPECT_TRUE(io.tunnel.empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{" first packet captured on port 5000 from 127.0.0.9:9999",
                                      " first packet captured on port 5001 from 127.0.0.9:9999"}));
}

TEST_F(CaptureTest, SealsInPlaceAndSendsToTheBroker) {
  make(base_config());
  link();
  io.clear();
  uint64_t seq = e().seq();
  capture(3, {'h', 'i'});
  ASSERT_EQ(io.tunnel.size(), 1u);
  const auto& sent = io.tunnel[0];
  EXPECT_EQ(sent.to, kBroker);
  ASSERT_EQ(sent.bytes.size(), 32u);
  auto h = proto::Auth(kSecret).open(sent.bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, proto::kind::kData);
  EXPECT_EQ(h->site, 1);
  EXPECT_EQ(h->port, 5003);
  EXPECT_EQ(h->seq, seq + 1);
  EXPECT_EQ(sent.bytes[14], 'h');
  EXPECT_EQ(e().stats().tx_relay, 1u);
}

TEST_F(CaptureTest, EachReceiveSlotIsSealedInPlace) {
  make(base_config());
  link();
  io.clear();
  for (std::size_t slot : {std::size_t{0}, proto::kRecvSlots - 1}) {
    std::vector<uint8_t> d(100, static_cast<uint8_t>(slot));
    std::copy(d.begin(), d.end(), e().capture_buffer(slot).begin());
    e().on_captured(0, d.size(), v4(127, 0, 0, 9, 1), now, slot);
  }
  ASSERT_EQ(io.tunnel.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(proto::Auth(kSecret).open(io.tunnel[i].bytes));
    EXPECT_EQ(io.tunnel[i].bytes[14], i == 0 ? 0 : proto::kRecvSlots - 1);
  }
}

TEST_F(CaptureTest, LargestDatagramFillsTheLargestPacket) {
  make(base_config());
  link();
  io.clear();
  capture(0, std::vector<uint8_t>(proto::kMaxDataPayload, 0x5a));
  ASSERT_EQ(io.tunnel.size(), 1u);
  EXPECT_EQ(io.tunnel[0].bytes.size(), 65507u);
  EXPECT_TRUE(proto::Auth(kSecret).open(io.tunnel[0].bytes));
}

// Destination rule: direct addresses first (ascending site), then the broker
// when the mode or an online peer without a direct path asks for it.
struct DestCase {
  const char* name;
  Mode mode;
  bool peer3_direct;
  bool peer7_online;
  bool peer7_direct;
  std::vector<SockAddr> expect;  // each `dup` times
};
// Names the case in test output (and in the test list, which must not change
// between builds).
void PrintTo(const DestCase& c, std::ostream* os) {
  *os << c.name;
}

class DestinationRule : public EdgeTest, public ::testing::WithParamInterface<DestCase> {};

const SockAddr kDirect3 = v4(203, 0, 113, 3, 4003);
const SockAddr kDirect7 = v4(203, 0, 113, 7, 4007);
const SockAddr kBrokerAddr = v4(192, 0, 2, 1, 40000);

TEST_P(DestinationRule, SendsDupCopiesToEachDestinationInOrder) {
  const DestCase& c = GetParam();
  auto cfg = base_config();
  cfg.mode = c.mode;
  cfg.dup = 2;
  make(cfg);
  link();
  auto& p3 = e().peers().peer(3);
  p3.online = true;
  p3.direct_up = c.peer3_direct;
  p3.direct = kDirect3;
  auto& p7 = e().peers().peer(7);
  p7.online = c.peer7_online;
  p7.direct_up = c.peer7_direct;
  if (c.peer7_direct) p7.direct = kDirect7;
  io.clear();

  capture(0, {42});
  std::vector<SockAddr> got;
  for (const auto& s : io.tunnel) got.push_back(s.to);
  std::vector<SockAddr> want;
  uint64_t direct = 0;
  for (const auto& a : c.expect) {
    want.push_back(a);
    want.push_back(a);
    if (!(a == kBrokerAddr)) direct += 2;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(e().stats().tx_direct, direct);
  EXPECT_EQ(e().stats().tx_relay, want.size() - direct);
  // Every copy is the same packet.
  for (const auto& s : io.tunnel) EXPECT_EQ(s.bytes, io.tunnel[0].bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DestinationRule,
    ::testing::Values(
        DestCase{"P2pDirectPlusOnlinePeerWithoutPath",
                 Mode::P2p,
                 true,
                 true,
                 false,
                 {kDirect3, kBrokerAddr}},
        DestCase{"P2pEveryOnlinePeerDirect", Mode::P2p, true, true, true, {kDirect3, kDirect7}},
        DestCase{"P2pOfflinePeerNeedsNoRelay", Mode::P2p, true, false, false, {kDirect3}},
        DestCase{"P2pNoDirectPath", Mode::P2p, false, false, false, {kBrokerAddr}},
        DestCase{"BothAlwaysAddsTheBroker",
                 Mode::Both,
                 true,
                 true,
                 true,
                 {kDirect3, kDirect7, kBrokerAddr}},
        DestCase{"RelayIgnoresDirectPaths", Mode::Relay, true, true, true, {kBrokerAddr}}),
    [](const auto& info) { return std::string(info.param.name); });

// The destination list is kept between datagrams; every event that changes
// where the copies go must be seen by the next captured datagram. Only the
// edge's own handling moves the peers here (no test access to the records).
class CachedDestinations : public EdgeTest {
 protected:
  std::vector<SockAddr> sent_to_after_capture() {
    io.clear();
    capture(0, {42});
    std::vector<SockAddr> got;
    for (const auto& s : io.tunnel) got.push_back(s.to);
    return got;
  }
  void peer_pong(uint8_t site, const SockAddr& from) {
    deliver(packet(proto::kind::kPong, site, ++peer_seq, 0, std::vector<uint8_t>(8, 0)), from);
  }
  void tick(util::Duration d) {
    advance(d);
    e().on_timers(now, wall);
  }
  uint64_t peer_seq = 0;
};

TEST_F(CachedDestinations, FollowPathsPeersAndTheBrokerLink) {
  using V = std::vector<SockAddr>;
  const SockAddr kMoved7 = v4(203, 0, 113, 8, 4008);
  const SockAddr kBroker2 = v4(192, 0, 2, 2, 40000);
  make(base_config());
  connect({3, 7});
  EXPECT_EQ(sent_to_after_capture(), V{kBroker});
  EXPECT_EQ(sent_to_after_capture(), V{kBroker});

  peer_pong(3, kDirect3);  // path up; 7 is still online without one
  EXPECT_EQ(sent_to_after_capture(), (V{kDirect3, kBroker}));
  peer_pong(7, kDirect7);  // every online peer direct: no relay copy
  EXPECT_EQ(sent_to_after_capture(), (V{kDirect3, kDirect7}));
  peer_pong(7, kMoved7);  // the path moves
  EXPECT_EQ(sent_to_after_capture(), (V{kDirect3, kMoved7}));

  // 7 falls silent: its path goes down and the broker copy comes back.
  tick(1000ms);
  peer_pong(3, kDirect3);
  broker_pong({3, 7});
  tick(600ms);
  EXPECT_EQ(sent_to_after_capture(), (V{kDirect3, kBroker}));

  broker_pong({3});  // 7 offline: nobody needs the relay
  EXPECT_EQ(sent_to_after_capture(), V{kDirect3});
  broker_pong({3, 7});  // and online again
  EXPECT_EQ(sent_to_after_capture(), (V{kDirect3, kBroker}));

  // The broker is lost (3 kept alive): no peer counts as online any more.
  for (int i = 0; i < 6; ++i) {
    tick(500ms);
    peer_pong(3, kDirect3);
  }
  ASSERT_FALSE(e().connected());
  EXPECT_EQ(sent_to_after_capture(), V{kDirect3});

  // A new broker address while the direct path holds the tunnel, then the
  // path goes down: the copy goes to the new address.
  e().on_lookup_result(kBroker2, now);
  tick(1600ms);
  EXPECT_EQ(sent_to_after_capture(), V{kBroker2});
}

TEST_F(CaptureTest, EmptyPeerListAndDirectFlagWithoutAddressGoToTheBroker) {
  make(base_config());
  link();
  io.clear();
  capture(0, {1});
  auto& p = e().peers().peer(4);
  p.direct_up = true;  // no address: not a usable path
  capture(0, {2});
  ASSERT_EQ(io.tunnel.size(), 2u);
  EXPECT_EQ(io.tunnel[0].to, kBroker);
  EXPECT_EQ(io.tunnel[1].to, kBroker);
}

TEST_F(CaptureTest, FailingDestinationIsCountedAndTheOthersStillServed) {
  auto c = base_config();
  c.dup = 3;
  make(c);
  link();
  auto& p = e().peers().peer(3);
  p.direct_up = true;
  p.direct = kDirect3;
  p.online = true;
  e().peers().peer(7).online = true;
  io.failing.push_back(kDirect3);

  capture(0, {1});
  EXPECT_EQ(e().stats().tx_err, 3u);
  EXPECT_EQ(e().stats().tx_relay, 3u);
  EXPECT_EQ(e().stats().tx_direct, 0u);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              " broker resolved to 192.0.2.1:40000",
                              " first packet captured on port 5000 from 127.0.0.9:9999",
                              " send to 203.0.113.3:4003: Network is unreachable (os error 101) "
                              "(+0 suppressed)"}));
  advance(5s);
  capture(0, {1});
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              " send to 203.0.113.3:4003: Network is unreachable (os error 101) "
                              "(+2 suppressed)"}));
}

TEST_F(CaptureTest, ReceiveErrorsAreReportedOncePer5s) {
  make(base_config());
  link();
  take_lines();
  for (int i = 0; i < 40; ++i) e().on_capture_error(2, ENOBUFS, now);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              " recv on port 5002: No buffer space available (os error 105) "
                              "(+0 suppressed)"}));
  advance(5s);
  e().on_capture_error(2, ENOBUFS, now);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              " recv on port 5002: No buffer space available (os error 105) "
                              "(+39 suppressed)"}));

  // Interruptions are never printed.
  advance(10s);
  e().on_capture_error(2, EINTR, now);
  EXPECT_TRUE(take_lines().empty());
}

}  // namespace
}  // namespace nimbulink::test
