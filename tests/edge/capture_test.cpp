#include <random>

#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class CaptureTest : public EdgeTest {};

TEST_F(CaptureTest, BeforeTheBrokerIsKnownDatagramsCountAsNolink) {
  make(base_config());
  capture(5000, {1, 2, 3});
  capture(5000, {4});
  capture(5001, {});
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
  capture(5003, {'h', 'i'});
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

// The loop's buffers, each sealed where the datagram was received: the packet
// sent is the buffer's own bytes, header and tag written around the datagram.
TEST_F(CaptureTest, EachBufferIsSealedInPlace) {
  make(base_config());
  link();
  io.clear();
  std::vector<std::vector<uint8_t>> bufs(2, std::vector<uint8_t>(proto::kRecvBufLen));
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    std::vector<uint8_t> d(100, static_cast<uint8_t>(i + 1));
    std::copy(d.begin(), d.end(), proto::capture_room(bufs[i]).begin());
    e().on_captured(5000, bufs[i], d.size(), v4(127, 0, 0, 9, 1), now);
  }
  ASSERT_EQ(io.tunnel.size(), 2u);
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    ASSERT_TRUE(proto::Auth(kSecret).open(io.tunnel[i].bytes));
    EXPECT_EQ(io.tunnel[i].bytes[14], i + 1);
    EXPECT_TRUE(std::equal(io.tunnel[i].bytes.begin(), io.tunnel[i].bytes.end(), bufs[i].begin()));
  }
}

TEST_F(CaptureTest, LargestDatagramFillsTheLargestPacket) {
  make(base_config());
  link();
  io.clear();
  capture(5000, std::vector<uint8_t>(proto::kMaxDataPayload, 0x5a));
  ASSERT_EQ(io.tunnel.size(), 1u);
  EXPECT_EQ(io.tunnel[0].bytes.size(), 65507u);
  EXPECT_TRUE(proto::Auth(kSecret).open(io.tunnel[0].bytes));
}

const SockAddr kDirect3 = v4(203, 0, 113, 3, 4003);
const SockAddr kDirect7 = v4(203, 0, 113, 7, 4007);

// `dup` copies to each destination, in the order of the destinations
// (destinations_test has the rule), each counted by its path.
TEST_F(CaptureTest, SendsDupCopiesToEachDestinationInOrder) {
  auto cfg = base_config();
  cfg.mode = Mode::Both;
  cfg.dup = 2;
  make(cfg);
  connect({3, 7});
  peer_pong(7, kDirect7);
  peer_pong(3, kDirect3);
  io.clear();

  capture(5000, {42});
  std::vector<SockAddr> got;
  for (const auto& s : io.tunnel) got.push_back(s.to);
  EXPECT_EQ(got, (std::vector<SockAddr>{kDirect3, kDirect3, kDirect7, kDirect7, kBroker, kBroker}));
  EXPECT_EQ(e().stats().tx_direct, 4u);
  EXPECT_EQ(e().stats().tx_relay, 2u);
  // Every copy is the same packet.
  for (const auto& s : io.tunnel) EXPECT_EQ(s.bytes, io.tunnel[0].bytes);
}

// The destination list is kept between datagrams; every event that changes
// where the copies go must be seen by the next captured datagram. Only the
// edge's own handling moves the peers here (no test access to the records).
class CachedDestinations : public EdgeTest {
 protected:
  std::vector<SockAddr> sent_to_after_capture() {
    io.clear();
    capture(5000, {42});
    std::vector<SockAddr> got;
    for (const auto& s : io.tunnel) got.push_back(s.to);
    return got;
  }
  void tick(util::Duration d) { run_for(d); }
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
  for (int i = 0; i < 7; ++i) {
    tick(500ms);
    peer_pong(3, kDirect3);
  }
  ASSERT_FALSE(e().connected());
  EXPECT_EQ(sent_to_after_capture(), V{kDirect3});

  // A new broker address while the direct path holds the tunnel, then the
  // path goes down: the copy goes to the new address.
  lookup_result(kBroker2);
  tick(2000ms);
  EXPECT_EQ(sent_to_after_capture(), V{kBroker2});
}

// Whatever moves a path or the broker's address, in any order: after every
// event the copies go where a list built afresh from the peers and the
// broker's address says.
TEST_F(CachedDestinations, MatchAFreshListAfterEveryEvent) {
  for (const Mode mode : {Mode::P2p, Mode::Both}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = base_config();
    c.mode = mode;
    make(c);
    link();
    std::mt19937 rng(23);
    for (int step = 0; step < 3000; ++step) {
      random_path_event(rng);
      ASSERT_TRUE(e().has_tunnel());
      edge::Destinations fresh(mode);
      std::vector<SockAddr> want;
      for (const util::SendAddr& a : fresh.of(e().peers(), e().broker_addr(), {}).addrs) {
        want.push_back(a.addr);
      }
      ASSERT_EQ(sent_to_after_capture(), want) << "step " << step;
    }
  }
}

TEST_F(CaptureTest, FailingDestinationIsCountedAndTheOthersStillServed) {
  auto c = base_config();
  c.dup = 3;
  make(c);
  connect({3, 7});
  peer_pong(3, kDirect3);
  take_lines();
  io.failing.push_back(kDirect3);

  capture(5000, {1});
  EXPECT_EQ(e().stats().tx_err, 3u);
  EXPECT_EQ(e().stats().tx_relay, 3u);
  EXPECT_EQ(e().stats().tx_direct, 0u);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              " first packet captured on port 5000 from 127.0.0.9:9999",
                              " send to 203.0.113.3:4003: Network is unreachable (os error " +
                                  std::to_string(ENETUNREACH) +
                                  ") "
                                  "(+0 suppressed)"}));
  advance(5s);
  capture(5000, {1});
  EXPECT_EQ(
      take_lines(),
      (std::vector<std::string>{" send to 203.0.113.3:4003: Network is unreachable (os error " +
                                std::to_string(ENETUNREACH) +
                                ") "
                                "(+2 suppressed)"}));
}

TEST_F(CaptureTest, ReceiveErrorsAreReportedOncePer5s) {
  make(base_config());
  link();
  take_lines();
  for (int i = 0; i < 40; ++i) e().report_capture_error(5002, ENOBUFS, now);
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{" recv on port 5002: No buffer space available (os error " +
                                      std::to_string(ENOBUFS) +
                                      ") "
                                      "(+0 suppressed)"}));
  advance(5s);
  e().report_capture_error(5002, ENOBUFS, now);
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{" recv on port 5002: No buffer space available (os error " +
                                      std::to_string(ENOBUFS) +
                                      ") "
                                      "(+39 suppressed)"}));

  // Interruptions are never reported: the loop does not pass them on.
  EXPECT_FALSE(edge::worth_reporting(EINTR));
  EXPECT_TRUE(edge::worth_reporting(ENOBUFS));
}

// A datagram that did not fit the capture buffer goes nowhere and is
// counted nowhere: at most one line per 5 s tells of it.
TEST_F(CaptureTest, OversizedDatagramsAreDroppedWithALimitedLine) {
  make(base_config());
  link();
  take_lines();
  io.clear();
  for (int i = 0; i < 3; ++i) e().on_oversized(5001, 65507, now);
  advance(5s);
  e().on_oversized(5001, 65500, now);
  EXPECT_EQ(
      take_lines(),
      (std::vector<std::string>{
          " datagram of 65507 bytes on port 5001 longer than 65477: dropped (+0 suppressed)",
          " datagram of 65500 bytes on port 5001 longer than 65477: dropped (+2 suppressed)"}));
  EXPECT_TRUE(io.tunnel.empty());
  EXPECT_EQ(e().stats().captured, 0u);
}

}  // namespace
}  // namespace nimbulink::test
