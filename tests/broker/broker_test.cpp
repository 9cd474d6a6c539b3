// The broker core driven with sealed packets, a recording sender and a clock
// the tests advance.
#include "broker/broker.hpp"
#include "broker/loop/receive_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "proto/auth.hpp"
#include "proto/wire.hpp"
#include "support/capture_log.hpp"
#include "support/wake.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"

namespace nimbulink::broker {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;
using util::SockAddr;

// Both the fixture's Auth and the packets it seals use this secret, so a test that wants a
// rejected packet has to build a second Auth with another one.
constexpr std::string_view kSecret = "a shared secret of the test installation";
// Nanosecond wall clock handed to the core, and also the starting sequence number of each site. It
// stays fixed while the monotonic time `now_` moves.
constexpr uint64_t kWall = 1'700'000'000'000'000'000ull;

// One successful send. `bytes` is a copy made at send time, so it stays valid; `from` is kept only
// to compare addresses and must not be read through, as the packet may be gone by then.
struct Sent {
  Bytes bytes;
  SockAddr to;
  const uint8_t* from;  // where the sender read the bytes
};

// Records every send; sends to `fail_to` fail with `fail_err`.
class RecordingSender final : public util::Sender {
 public:
  int send(std::span<const uint8_t> data, const util::SendAddr& dest) override {
    // The system form must be the address itself.
    EXPECT_EQ(SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&dest.sys), dest.sys_len),
              dest.addr);
    const SockAddr& to = dest.addr;
    if (fail_to && *fail_to == to) {
      ++failed;
      return fail_err;
    }
    sent.push_back({Bytes(data.begin(), data.end()), to, data.data()});
    return 0;
  }

  std::vector<Sent> sent;
  std::optional<SockAddr> fail_to;
  int fail_err = ENETUNREACH;
  int failed = 0;
};

SockAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return SockAddr::v4({a, b, c, d}, port);
}

// ::ffff:a.b.c.d, as the dual-stack listen socket reports an IPv4 edge.
SockAddr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  util::Ipv6 bytes{};
  // Bytes 0 to 9 stay zero from the initializer; these two 0xff bytes complete the prefix that
  // marks an IPv4 address inside an IPv6 one.
  bytes[10] = bytes[11] = 0xff;
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return SockAddr::v6(bytes, port);
}

class BrokerTest : public ::testing::Test {
 protected:
  // emplace destroys the previous core, so counters, online sites and limiters start afresh from
  // t0. The sender, the captured lines, `seq_` and `now_` are kept, so a test that calls this late
  // still runs at its later time.
  void make(Config config) { core_.emplace(auth_, config, sender_, log_, test::t0(), kWall); }
  Broker& core() { return *core_; }

  void at(util::Duration since_start) { now_ = test::t0() + since_start; }
  // Time passes as the loop lives it (support/wake.hpp); a jump of `at` past
  // the core's wake-up is a stall of the process.
  void run_to(util::Duration since_start) {
    uint64_t wall = kWall;  // the broker's after_drain takes none
    test::wake_until(
        now_, wall, test::t0() + since_start, [&] { return core().next_wake(); },
        [&] { core().after_drain(now_); });
  }

  // A packet sealed with the installation's key and the site's next number.
  Bytes seal(uint8_t site, uint8_t kind, const Bytes& payload, uint16_t port = 0,
             const proto::Auth* auth = nullptr) {
    // The number is taken when the packet is sealed, not when it is fed. A packet sealed early and
    // fed late therefore arrives with an old number, which is how the tests produce late packets.
    return seal_seq(site, kind, payload, ++seq_[site], port, auth);
  }
  Bytes seal_seq(uint8_t site, uint8_t kind, const Bytes& payload, uint64_t seq, uint16_t port = 0,
                 const proto::Auth* auth = nullptr) {
    // Room for the whole datagram: kOverhead is the 14-byte header plus 16 bytes at the end, so a
    // payload of 100 makes 130 bytes. The payload is put in place first and then sealed within the
    // same buffer.
    Bytes p(payload.size() + proto::kOverhead);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) {
      std::memcpy(p.data() + proto::kHeaderLen, payload.data(), payload.size());
    }
    (auth ? *auth : auth_).seal(p, kind, site, seq, port, payload.size());
    return p;
  }

  // A datagram as the loop hands it over; it breaks a run of receive errors.
  void feed(const Bytes& datagram, const SockAddr& src) {
    errors_.reset();
    core().on_datagram(datagram, src, now_, kWall);
  }

  // A receive error as the loop takes it: whether the drain goes on.
  void begin_drain() { errors_.reset(); }
  bool recv_error(int err) {
    // The verdict has two independent parts: an error can be passed over in silence while the
    // drain goes on, as with EINTR. Reporting comes before the return so that it does not depend
    // on `go_on`.
    const ReceiveErrors::Verdict v = errors_.on_error(err);
    if (v.report) core().report_recv_error(err, now_);
    return v.go_on;
  }

  // Brings sites online with one PING each and forgets what that printed and sent.
  void ping(uint8_t site, const SockAddr& src, Bytes stamp = Bytes(8, 0x55)) {
    feed(seal(site, proto::kind::kPing, stamp), src);
  }
  // The order of the list matters: it becomes the order of the core's online list, and with it the
  // order of relayed copies and of the sites in a PONG. All PINGs carry the current `now_`, so
  // they also set each site's last_seen.
  void online(std::initializer_list<std::pair<uint8_t, SockAddr>> sites) {
    for (const auto& [s, a] : sites) ping(s, a);
    reset();
  }
  // Forgets only what was recorded. The core's counters, limiters, online sites and sequence
  // numbers carry on, so later expectations must still allow for earlier traffic.
  void reset() {
    sink_.clear();
    sender_.sent.clear();
  }

  Lines lines() const { return sink_.messages(); }

  // Members are destroyed in reverse order, so `core_` goes before the sender, log and key it was
  // built with. Keep those declared above it.
  proto::Auth auth_{kSecret};
  test::CaptureSink sink_;
  util::Log log_{sink_, &test::fixed_wall};
  RecordingSender sender_;
  util::Instant now_ = test::t0();
  std::optional<Broker> core_;
  ReceiveErrors errors_;
  // One counter per possible site number; 256 entries cover every uint8_t index.
  uint64_t seq_[256] = {};

 public:
  BrokerTest() {
    // Each site's first sealed packet carries kWall + 1. The tests compare a packet only with
    // others from the same site, so equal starting values do no harm.
    for (auto& s : seq_) s = kWall;
    make(Config{});
  }
};

TEST_F(BrokerTest, FirstPacketRecordsAddressThenOnlineAndRebindingMovesOnlyTheAddress) {
  const SockAddr first = mapped(203, 0, 113, 5, 5000);
  feed(seal(3, proto::kind::kPong, Bytes(8)), first);
  EXPECT_EQ(lines(), (Lines{" site 3: address none -> [::ffff:203.0.113.5]:5000",
                            " site 3 ONLINE ([::ffff:203.0.113.5]:5000)"}));
  EXPECT_EQ(core().site(3).addr, first);
  EXPECT_EQ(core().site(3).last_seen, now_);
  ASSERT_EQ(core().online().size(), 1u);
  EXPECT_EQ(core().online()[0], 3);
  EXPECT_TRUE(sender_.sent.empty());  // a PONG from an edge is only liveness

  reset();
  at(2s);
  // The site's NAT rebinds: its next PING to the broker moves it.
  const SockAddr rebound = mapped(203, 0, 113, 5, 6000);
  feed(seal(3, proto::kind::kPing, Bytes(8)), rebound);
  EXPECT_EQ(lines(), (Lines{" site 3: address [::ffff:203.0.113.5]:5000 -> "
                            "[::ffff:203.0.113.5]:6000"}));
  EXPECT_EQ(core().site(3).addr, rebound);
  at(3s);
  feed(seal(3, 9, {}), rebound);  // an unknown kind still refreshes the site
  EXPECT_EQ(core().site(3).last_seen, now_);
  EXPECT_EQ(core().online().size(), 1u);

  // Relayed copies follow the move.
  reset();
  const SockAddr five = v4(192, 0, 2, 5, 5005);
  online({{5, five}});
  feed(seal(5, proto::kind::kData, Bytes(3)), five);
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].to, rebound);
}

TEST_F(BrokerTest, RelaysDataByteForByteDupTimesToEveryOtherOnlineSite) {
  // The three values are the copies per relayed packet, the statistics period in seconds and
  // whether each DATA packet is traced.
  make(Config{3, 60, true});
  const SockAddr a1 = v4(192, 0, 2, 1, 1001), a2 = v4(192, 0, 2, 2, 1002),
                 a3 = mapped(192, 0, 2, 3, 1003);
  online({{1, a1}, {2, a2}, {3, a3}});

  Bytes payload(100);
  // Multiplying by 7 modulo 256 gives 100 different bytes (i = 37 gives 259, stored as 3), so a
  // shifted or swapped payload would show in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes packet = seal(1, proto::kind::kData, payload, 5353);
  feed(packet, a1);

  ASSERT_EQ(sender_.sent.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sender_.sent[i].bytes, packet) << i;
    EXPECT_EQ(sender_.sent[i].from, packet.data()) << i;  // relayed from where it was received
    // Copies are grouped by destination, not interleaved: three to site 2, then three to site 3,
    // following the online list. The sender, site 1, gets none.
    EXPECT_EQ(sender_.sent[i].to, i < 3 ? a2 : a3) << i;
  }
  EXPECT_EQ(core().counters(1).in_pkts, 1u);
  // The whole datagram is counted, not just the payload: 100 + 30 bytes of overhead.
  EXPECT_EQ(core().counters(1).in_bytes, 130u);
  EXPECT_EQ(core().counters(1).out_pkts, 0u);
  EXPECT_EQ(core().counters(2).out_pkts, 3u);
  EXPECT_EQ(core().counters(3).out_pkts, 3u);
  EXPECT_EQ(lines(), (Lines{" data site 1 port 5353 len 100"}));
}

TEST_F(BrokerTest, DataFromTheOnlyOnlineSiteIsCountedAndSentNowhere) {
  online({{4, v4(198, 51, 100, 4, 4000)}});
  feed(seal(4, proto::kind::kData, {}), v4(198, 51, 100, 4, 4000));
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(core().counters(4).in_pkts, 1u);
  EXPECT_EQ(core().counters(4).in_bytes, 30u);
  EXPECT_TRUE(lines().empty());  // not verbose
}

TEST_F(BrokerTest, PongListsOnlineSitesAndEndpoints) {
  const SockAddr a3 = v4(203, 0, 113, 3, 3333);
  const SockAddr a7 = mapped(198, 51, 100, 7, 40000);
  online({{3, a3}, {7, a7}});
  // Read after online(), because the two PINGs there were answered too and each PONG used up one
  // of the broker's own numbers.
  const uint64_t seq_before = core().seq();

  const Bytes stamp = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  ping(3, a3, stamp);
  ASSERT_EQ(sender_.sent.size(), 1u);
  const Sent& pong = sender_.sent[0];
  EXPECT_EQ(pong.to, a3);
  // 30 bytes of overhead, 8 echoed bytes, 1 for the count, 2 site numbers and one 8-byte IPv4
  // record, for site 7 only.
  ASSERT_EQ(pong.bytes.size(), 49u);
  const std::optional<proto::PacketHeader> h = auth_.open(pong.bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, proto::kind::kPong);
  EXPECT_EQ(h->site, 0);
  EXPECT_EQ(h->port, 0);
  EXPECT_EQ(h->seq, seq_before + 1);
  const Bytes expected = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x02, 0x03,
                          0x07, 0x07, 0x04, 0xC6, 0x33, 0x64, 0x07, 0x9C, 0x40};
  // Cuts off the 14-byte header and the 16 bytes at the end, leaving the payload. Site 7 connected
  // from a mapped address, yet its record has the short IPv4 form.
  EXPECT_EQ(Bytes(pong.bytes.begin() + 14, pong.bytes.end() - 16), expected);

  // A 12-byte PING payload: only the first 8 bytes come back. An IPv6 site is
  // listed with family 6, and the pinging site's own record is left out.
  util::Ipv6 v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 0x09;
  const SockAddr a9 = SockAddr::v6(v6, 0x1234, 77, 3);
  ping(9, a9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_EQ(sender_.sent.size(), 2u);
  const Bytes& p2 = sender_.sent[1].bytes;
  EXPECT_EQ(sender_.sent[1].to, a9);
  ASSERT_EQ(p2.size(), 30u + 8 + 1 + 3 + 8 + 8);
  EXPECT_EQ(auth_.open(p2)->seq, seq_before + 2);
  const Bytes expected2 = {1,   2, 3,   4, 5,    6,    7, 8, 3,   3,  7,   9, 3,    4,
                           203, 0, 113, 3, 0x0d, 0x05, 7, 4, 198, 51, 100, 7, 0x9c, 0x40};
  EXPECT_EQ(Bytes(p2.begin() + 14, p2.end() - 16), expected2);

  ping(7, a7);
  const Bytes& p3 = sender_.sent[2].bytes;
  EXPECT_EQ(auth_.open(p3)->seq, seq_before + 3);
  const Bytes expected3 = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 3,    3,
                           7,    9,    3,    4,    203,  0,    113,  3,    0x0d, 0x05,
                           9,    6,    0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0x09, 0x12, 0x34};
  EXPECT_EQ(Bytes(p3.begin() + 14, p3.end() - 16), expected3);
}

TEST_F(BrokerTest, PingFromTheOnlySiteAndShortPings) {
  const SockAddr a = v4(192, 0, 2, 50, 50);
  feed(seal(5, proto::kind::kPing, Bytes(7, 1)), a);  // too short to answer
  EXPECT_TRUE(sender_.sent.empty());
  // The packet was authentic, so it counts as a sign of life even though its payload is too short
  // for an answer.
  EXPECT_TRUE(core().site(5).online);

  ping(5, a, Bytes(8, 0xAB));
  ASSERT_EQ(sender_.sent.size(), 1u);
  const Bytes& p = sender_.sent[0].bytes;
  // 30 + 8 echoed + 1 count + 1 site number. With no other site online there is no endpoint record
  // at all.
  ASSERT_EQ(p.size(), 40u);
  EXPECT_EQ(Bytes(p.begin() + 14, p.end() - 16),
            (Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 1, 5}));
}

TEST_F(BrokerTest, DuplicatesAreCountedDroppedAndDoNotKeepTheSiteAlive) {
  const SockAddr a1 = v4(192, 0, 2, 1, 1), a2 = v4(192, 0, 2, 2, 2);
  online({{1, a1}, {2, a2}});
  const Bytes packet = seal(1, proto::kind::kData, Bytes(10, 1));
  feed(packet, a1);
  EXPECT_EQ(sender_.sent.size(), 1u);

  at(5s);
  feed(packet, a1);
  feed(packet, v4(192, 0, 2, 99, 99));  // from elsewhere: the address must not move
  EXPECT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(core().replay_drops(), 2u);
  EXPECT_EQ(core().counters(1).in_pkts, 1u);
  EXPECT_EQ(core().site(1).addr, a1);
  // Had the copies at 5 s refreshed the site, it would have stayed online until 15 s and the sweep
  // below would print nothing.
  EXPECT_EQ(core().site(1).last_seen, test::t0());
  EXPECT_TRUE(lines().empty());

  at(10s);  // ten seconds after the last accepted packet, not after the copies
  // Site 2 was last heard at t0 as well; without this packet the same sweep would take it offline
  // and add a second line.
  feed(seal(2, proto::kind::kPong, Bytes(8)), a2);
  core().after_drain(now_);
  EXPECT_EQ(lines(), (Lines{" site 1 OFFLINE (no packets for 10s)"}));
}

TEST_F(BrokerTest, LatePacketFromNewAddressBringsSiteBackWithoutMovingIt) {
  const SockAddr a = v4(192, 0, 2, 4, 4000), b = v4(192, 0, 2, 44, 4444);
  // Sealed before online() seals its PING, so it holds kWall + 1 and the PING kWall + 2. Swapping
  // these two lines would make it the newest packet, and the address would move.
  const Bytes late = seal(4, proto::kind::kPong, Bytes(8));
  online({{4, a}});  // a later number than `late`
  at(10s);
  core().after_drain(now_);
  EXPECT_EQ(lines(), (Lines{" site 4 OFFLINE (no packets for 10s)"}));
  EXPECT_TRUE(core().online().empty());
  EXPECT_FALSE(core().site(4).online);
  EXPECT_EQ(core().site(4).addr, a);  // kept while offline

  reset();
  at(11s);
  feed(late, b);
  // The line names the address this packet came from, while the recorded address below stays the
  // old one. The number was not seen before, so the packet is accepted and proves life, but only a
  // newer number may move the address.
  EXPECT_EQ(lines(), (Lines{" site 4 ONLINE (192.0.2.44:4444)"}));
  EXPECT_EQ(core().site(4).addr, a);
  EXPECT_EQ(core().site(4).last_seen, now_);
  ASSERT_EQ(core().online().size(), 1u);
}

TEST_F(BrokerTest, SiteZeroIsRefusedSilently) {
  feed(seal(0, proto::kind::kPing, Bytes(8)), v4(192, 0, 2, 1, 1));
  // Site 0 is the number the broker puts in its own PONGs. The packet is sealed with the right
  // key, yet it counts as a refusal and gets no line, unlike other rejected packets.
  EXPECT_EQ(core().bad_auth(), 1u);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(core().online().empty());
}

TEST_F(BrokerTest, RejectedPacketsShareOneLimiter) {
  const SockAddr src = mapped(127, 0, 0, 1, 9999);
  const proto::Auth other("another installation's secret");
  Bytes v2 = seal(5, proto::kind::kData, Bytes(4));
  // Changed after sealing, so the packet no longer opens; the line reports v2 instead of v1 but
  // can still name site 5.
  v2[1] = 0x21;

  feed({}, src);
  EXPECT_EQ(
      lines(),
      (Lines{" rejected non-nimbulink packet from 127.0.0.1:9999 (0 bytes) (+0 more rejected)"}));
  for (int i = 0; i < 9; ++i) {
    at(std::chrono::milliseconds(100 * i));
    // Five packets of 29 bytes, one short of the overhead, alternate with four sealed by another
    // key. All nine fall within 800 ms of the first line and are held back, whichever kind they
    // are.
    feed(i % 2 ? seal(5, proto::kind::kData, Bytes(4), 0, &other) : Bytes(29, 0xA7), src);
  }
  EXPECT_EQ(lines().size(), 1u);

  reset();
  at(5s);
  feed(seal(6, proto::kind::kPing, Bytes(8), 0, &other), src);
  at(10s);
  feed(v2, v4(10, 1, 2, 3, 4));
  at(15s);
  Bytes foreign(40, 0x41);
  feed(foreign, SockAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53));
  // The line at 5 s carries the nine held packets; the next two come exactly 5 s apart with
  // nothing held between them, so both show +0.
  EXPECT_EQ(lines(),
            (Lines{" REJECTED nimbulink packet from 127.0.0.1:9999 (site 6, v1): WRONG KEY or "
                   "version mismatch (+9 more rejected)",
                   " REJECTED nimbulink packet from 10.1.2.3:4 (site 5, v2): WRONG KEY or version "
                   "mismatch (+0 more rejected)",
                   " rejected non-nimbulink packet from [2001:db8::1]:53 (40 bytes) (+0 more "
                   "rejected)"}));
  // 1 empty packet + 9 in the loop + 3 spaced ones. Held-back lines do not reduce the count.
  EXPECT_EQ(core().bad_auth(), 13u);
  EXPECT_TRUE(core().online().empty());
  EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(BrokerTest, SocketErrorsShareOneLimiter) {
  const SockAddr a1 = v4(192, 0, 2, 1, 1), a2 = v4(192, 0, 2, 2, 2);
  online({{1, a1}, {2, a2}});
  sender_.fail_to = a2;

  begin_drain();
  // EINTR and ECONNREFUSED pass without a line and without using up the limiter, so the ENOMEM
  // that follows is still the first to be printed.
  EXPECT_TRUE(recv_error(EINTR));
  EXPECT_TRUE(recv_error(ECONNREFUSED));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(recv_error(ENOMEM));
  at(1s);
  feed(seal(1, proto::kind::kData, Bytes(1)), a1);  // send to site 2 fails: held back
  EXPECT_EQ(core().send_errors(), 1u);
  at(5s);
  feed(seal(2, proto::kind::kPing, Bytes(8)), a2);  // the PONG fails: printed
  EXPECT_EQ(core().send_errors(), 2u);
  at(6s);
  feed(seal(1, proto::kind::kData, Bytes(1)), a1);
  at(11s);
  feed(seal(1, proto::kind::kData, Bytes(1)), a1);
  // Printed at 0 s, 5 s and 11 s. The failures at 1 s and 6 s fall inside the 5 s after a printed
  // line, so each shows up as +1 in the next line, even when that line is about another operation.
  EXPECT_EQ(
      lines(),
      (Lines{" recv: " + util::err_text(ENOMEM) + " (+0 suppressed)",
             " pong to 192.0.2.2:2: " + util::err_text(ENETUNREACH) + " (+1 suppressed)",
             " send to site 2 192.0.2.2:2: " + util::err_text(ENETUNREACH) + " (+1 suppressed)"}));
  // Only failed sends count, at 1, 5, 6 and 11 s; the receive error does not.
  EXPECT_EQ(core().send_errors(), 4u);
}

TEST_F(BrokerTest, FailedSendToOneSiteDoesNotStopTheOthers) {
  make(Config{2, 60, false});
  const SockAddr a1 = v4(192, 0, 2, 1, 1), a2 = v4(192, 0, 2, 2, 2), a3 = v4(192, 0, 2, 3, 3);
  // Site 2 goes online first so that its failing sends come before those to site 3. Were it last,
  // a relay that gave up at the first error would still pass.
  online({{2, a2}, {1, a1}, {3, a3}});
  sender_.fail_to = a2;
  feed(seal(1, proto::kind::kData, Bytes(3)), a1);
  // The second copy to site 2 is tried although the first failed: both are counted as errors, and
  // one of the two lines is held back.
  EXPECT_EQ(sender_.failed, 2);
  ASSERT_EQ(sender_.sent.size(), 2u);
  EXPECT_EQ(sender_.sent[0].to, a3);
  EXPECT_EQ(sender_.sent[1].to, a3);
  EXPECT_EQ(core().counters(2).out_pkts, 0u);
  EXPECT_EQ(core().counters(3).out_pkts, 2u);
  EXPECT_EQ(core().send_errors(), 2u);
  EXPECT_EQ(lines(), (Lines{" send to site 2 192.0.2.2:2: " + util::err_text(ENETUNREACH) +
                            " (+0 suppressed)"}));
}

TEST_F(BrokerTest, DrainEndsAfterSixtyFourErrorsInARow) {
  begin_drain();
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(recv_error(ENOMEM)) << i;
  // The run may hold 64 errors; the 65th ends the drain, so a socket that keeps failing cannot
  // hold the loop forever.
  EXPECT_FALSE(recv_error(ENOMEM));  // not reported, not held
  EXPECT_EQ(lines().size(), 1u);

  // A datagram resets the run, and so does the next drain.
  begin_drain();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(recv_error(EINTR));
  feed({}, v4(127, 0, 0, 1, 1));
  // 40 + 64 errors would pass the limit at the 25th of these if the datagram had not reset the
  // run. Errors that print nothing count towards it too.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(recv_error(EINTR)) << i;
  EXPECT_FALSE(recv_error(EINTR));
  EXPECT_FALSE(recv_error(EAGAIN));

  reset();
  at(5s);
  begin_drain();
  EXPECT_TRUE(recv_error(ENOMEM));
  // Of the 64 reported errors the first was printed and 63 were held; the 65th never reached the
  // limiter.
  EXPECT_EQ(lines(), (Lines{" recv: " + util::err_text(ENOMEM) + " (+63 suppressed)"}));
}

TEST_F(BrokerTest, SweepTakesSilentSitesOfflineAfterTenSecondsKeepingOrder) {
  const SockAddr a1 = v4(192, 0, 2, 1, 1), a2 = v4(192, 0, 2, 2, 2), a3 = v4(192, 0, 2, 3, 3),
                 a4 = v4(192, 0, 2, 4, 4);
  online({{1, a1}, {2, a2}, {3, a3}});
  at(1s);
  // Refreshes site 2 only, so at 10 s it has been silent for 9 s and site 4 for 7 s, while sites 1
  // and 3 reach the full ten.
  online({{2, a2}});
  at(3s);
  online({{4, a4}});

  at(9999ms);
  core().after_drain(now_);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(core().online().size(), 4u);

  at(10s);
  core().after_drain(now_);
  EXPECT_EQ(lines(), (Lines{" site 1 OFFLINE (no packets for 10s)",
                            " site 3 OFFLINE (no packets for 10s)"}));
  // Taking out sites 1 and 3 must leave the rest in their order, since relays and PONGs follow it.
  EXPECT_EQ(Bytes(core().online().begin(), core().online().end()), (Bytes{2, 4}));
  EXPECT_FALSE(core().site(1).online);
  EXPECT_TRUE(core().site(2).online);

  // Offline sites get no relay and are missing from the PONG.
  reset();
  feed(seal(2, proto::kind::kData, Bytes(1)), a2);
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].to, a4);
  ping(4, a4);
  const Bytes& pong = sender_.sent[1].bytes;
  // Offset 22 skips the 14-byte header and the 8 echoed bytes, so the comparison starts at the
  // site count.
  EXPECT_EQ(Bytes(pong.begin() + 22, pong.end() - 16), (Bytes{2, 2, 4, 2, 4, 192, 0, 2, 2, 0, 2}));

  // Back online at the end of the list.
  ping(1, a1);
  EXPECT_EQ(Bytes(core().online().begin(), core().online().end()), (Bytes{2, 4, 1}));
}

TEST_F(BrokerTest, StatisticsLinePrintsAndClearsThePeriod) {
  const SockAddr a1 = v4(192, 0, 2, 1, 1), a2 = v4(192, 0, 2, 2, 2), a3 = v4(192, 0, 2, 3, 3);
  at(50s);
  online({{1, a1}, {2, a2}, {3, a3}});
  at(51s);
  // 993 + 30 = 1023, and the division by 1024 rounds down.
  feed(seal(1, proto::kind::kData, Bytes(993)), a1);  // 1023 bytes: 0 kB
  const Bytes from2 = seal(2, proto::kind::kData, Bytes(2018));
  feed(from2, a2);     // 2048 bytes: 2 kB
  feed(from2, a2);     // replay
  feed(Bytes(5), a2);  // bad_auth
  reset();

  at(59999ms);
  // Keeps sites 1 and 2 alive past 60 s. PINGs are not counted as incoming packets, so both still
  // show in=1.
  online({{1, a1}, {2, a2}});
  core().after_drain(now_);
  EXPECT_TRUE(lines().empty());

  at(60s);
  core().after_drain(now_);
  // The sweep runs before the statistics in the same call: site 3, last heard at 50 s, goes
  // offline first and is already missing from online=2.
  EXPECT_EQ(lines(), (Lines{" site 3 OFFLINE (no packets for 10s)",
                            " stats 60s: online=2 [site 1 in=1 (0 kB) out=1] [site 2 in=1 (2 kB) "
                            "out=1] bad_auth=1 replay=1 send_err=0"}));
  EXPECT_EQ(core().bad_auth(), 0u);
  EXPECT_EQ(core().replay_drops(), 0u);
  // One copy each from sites 1 and 2. Since this count is kept, the DATA packet at 65 s brings it
  // to 3 in the next statistics line.
  EXPECT_EQ(core().counters(3).out_pkts, 2u);  // offline: not printed, kept

  at(65s);
  online({{3, a3}});
  feed(seal(1, proto::kind::kData, {}), a1);
  at(119s);
  // No after_drain ran since 60 s, so nobody was swept meanwhile. This refresh just before 120 s
  // keeps all three sites in the line.
  online({{1, a1}, {2, a2}, {3, a3}});
  at(120s);
  core().after_drain(now_);
  EXPECT_EQ(lines(), (Lines{" stats 60s: online=3 [site 1 in=1 (0 kB) out=0] [site 2 in=0 (0 kB) "
                            "out=1] [site 3 in=0 (0 kB) out=3] bad_auth=0 replay=0 send_err=0"}));
}

TEST_F(BrokerTest, StatisticsWithNoSiteOnlineAndSwitchedOff) {
  make(Config{1, 5, false});
  feed(Bytes(3), v4(192, 0, 2, 1, 1));
  at(4999ms);
  core().after_drain(now_);
  EXPECT_TRUE(lines().size() == 1u);  // the rejected line only
  at(5s);
  core().after_drain(now_);
  EXPECT_EQ(lines().back(), " stats 5s: online=0 bad_auth=1 replay=0 send_err=0");

  // A period of 0 turns the statistics off. The new core starts with no rejections counted, so the
  // 1 expected at the end comes from the packet fed below.
  make(Config{1, 0, false});
  reset();
  feed(Bytes(3), v4(192, 0, 2, 1, 1));
  at(100000s);
  core().after_drain(now_);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(core().bad_auth(), 1u);  // only grows
}

// Someone on the path of site 2's direct traffic, without the key, copies the
// PINGs and DATA that site 2 sends to site 1 and sends them to the broker from
// V. They are fresh here, since the broker never saw their numbers; but while
// site 2's own packets keep coming from its address, none moves it: the relay
// still goes to site 2, and V gets back no more than three times what it sent.
TEST_F(BrokerTest, CopiesOfPacketsSentElsewhereMoveNothing) {
  const SockAddr a1 = v4(203, 0, 113, 1, 1000), a2 = v4(203, 0, 113, 2, 2000);
  const SockAddr v = v4(198, 51, 100, 66, 6666);
  const Bytes to_broker(8), to_site1 = {0, 0, 0, 0, 0, 0, 0, 1 << 2};
  uint64_t from_v = 0, relayed_to_2 = 0, relayed_to_v = 0;
  for (int i = 0; i < 40; ++i) {  // 20 s, a tick every 500 ms
    at(std::chrono::milliseconds(500 * i));
    for (uint8_t s = 3; s < 64; ++s) {  // 61 other sites online: PONGs of 589 bytes
      feed(seal(s, proto::kind::kPong, Bytes(8)), v4(198, 18, 0, s, 4000));
    }
    ping(1, a1, to_broker);
    ping(2, a2, to_broker);
    const Bytes ping_copy = seal(2, proto::kind::kPing, to_site1);
    const Bytes data_copy = seal(2, proto::kind::kData, Bytes(100, 7), 6000);
    feed(ping_copy, v);
    feed(data_copy, v);
    from_v += ping_copy.size() + data_copy.size();
    const std::size_t before = sender_.sent.size();
    feed(seal(1, proto::kind::kData, Bytes(100, 1), 6000), a1);
    for (std::size_t k = before; k < sender_.sent.size(); ++k) {
      relayed_to_2 += sender_.sent[k].to == a2;
      relayed_to_v += sender_.sent[k].to == v;
    }
    core().after_drain(now_);
  }
  EXPECT_EQ(core().site(2).addr, a2);
  EXPECT_EQ(relayed_to_2, 40u);
  EXPECT_EQ(relayed_to_v, 0u);
  uint64_t to_v = 0;
  for (const Sent& s : sender_.sent) to_v += s.to == v ? s.bytes.size() : 0;
  EXPECT_LE(to_v, 3 * from_v);
  for (const std::string& l : lines())
    EXPECT_EQ(l.find("site 2: address 203"), std::string::npos) << l;
}

// After a broker restart a site's address is whoever comes first, and a copy
// of the site's PING to a peer, sent from V, may be first. The site's own
// next PING to the broker takes the address back, and the copies that follow
// do not move it again.
TEST_F(BrokerTest, CopyFirstAfterARestartLosesToTheSitesOwnPing) {
  const SockAddr a2 = v4(203, 0, 113, 2, 2000), v = v4(198, 51, 100, 66, 6666);
  const Bytes to_site1 = {0, 0, 0, 0, 0, 0, 0, 1 << 2};
  feed(seal(2, proto::kind::kPing, to_site1), v);
  EXPECT_EQ(core().site(2).addr, v);
  at(300ms);
  ping(2, a2, Bytes(8));
  EXPECT_EQ(core().site(2).addr, a2);
  for (int i = 1; i < 20; ++i) {
    at(std::chrono::milliseconds(300 + 500 * i));
    feed(seal(2, proto::kind::kPing, to_site1), v);
    EXPECT_EQ(core().site(2).addr, a2) << i;
    ping(2, a2, Bytes(8));
  }
}

// A site's packets that carry no stamp for the broker (its DATA, or the PINGs
// of an edge that stamps them otherwise) still move it, once its old address
// has been silent for 3 s: a NAT that rebinds while the site only sends DATA.
TEST_F(BrokerTest, OtherPacketsMoveASiteOnceItsAddressIsSilent) {
  const SockAddr a = v4(203, 0, 113, 2, 2000), b = v4(203, 0, 113, 2, 2001);
  feed(seal(2, proto::kind::kData, Bytes(10)), a);
  for (int ms : {500, 1000, 2000, 2999}) {
    at(std::chrono::milliseconds(ms));
    feed(seal(2, proto::kind::kData, Bytes(10)), b);
    EXPECT_EQ(core().site(2).addr, a) << ms;
  }
  at(3s);
  feed(seal(2, proto::kind::kData, Bytes(10)), b);
  EXPECT_EQ(core().site(2).addr, b);
}

// A PING from an address that has not shown it is the site's is answered only
// while the answers stay within three times what that address sent: the whole
// online list and the endpoint records that fit, or nothing.
TEST_F(BrokerTest, PongToAnotherAddressIsBoundByWhatItSent) {
  const SockAddr a2 = v4(203, 0, 113, 2, 2000), v = v4(198, 51, 100, 66, 6666);
  for (uint8_t s = 3; s < 64; ++s)
    feed(seal(s, proto::kind::kPong, Bytes(8)), v4(198, 18, 0, s, 4000));
  ping(2, a2, Bytes(8));
  const Bytes to_site1 = {0, 0, 0, 0, 0, 0, 0, 1 << 2};
  sender_.sent.clear();
  uint64_t from_v = 0;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 20; ++i) {
    const Bytes copy = seal(2, proto::kind::kPing, to_site1);
    from_v += copy.size();
    const std::size_t before = sender_.sent.size();
    feed(copy, v);
    sizes.push_back(sender_.sent.size() > before ? sender_.sent.back().bytes.size() : 0);
  }
  uint64_t to_v = 0;
  for (const Sent& s : sender_.sent) {
    ASSERT_EQ(s.to, v);
    to_v += s.bytes.size();
    const proto::PacketHeader h = *auth_.open(s.bytes);
    EXPECT_EQ(h.kind, proto::kind::kPong);
    EXPECT_EQ(s.bytes[proto::kHeaderLen + proto::kPongCountOffset], 62);  // the whole list
  }
  EXPECT_LE(to_v, 3 * from_v);
  EXPECT_GT(to_v, 2 * from_v);  // answered, where the list fits
  // The site's own address gets its whole answer.
  sender_.sent.clear();
  ping(2, a2, Bytes(8));
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].bytes.size(), 30u + 9 + 62 + 61 * 8);
}

// A broker that did not run for a while (a stopped process, a paused
// machine) did not hear its sites' silence: they stay online, and go offline
// only after 10 s of a silence it heard.
TEST_F(BrokerTest, SilenceDuringAStallIsNotCounted) {
  online({{3, v4(203, 0, 113, 3, 3000)}});
  run_to(1s);
  at(12s);  // the loop should have run at 2 s
  core().after_drain(now_);
  EXPECT_EQ(core().online().size(), 1u);
  run_to(19900ms);
  EXPECT_EQ(core().online().size(), 1u);  // 2 s heard before the stall, 7.9 s after
  run_to(21s);
  EXPECT_EQ(lines(), (Lines{" site 3 OFFLINE (no packets for 10s)"}));
}

// The kernel's drops on the socket: a warning at once, then at most one per
// 5 s with what was held back, let out after a drain; the figure shows while
// drops go on, and for 10 s after the last.
TEST_F(BrokerTest, KernelDropsAreWarnedAtMostEvery5sAndAddUp) {
  core().on_drops(100, now_);
  EXPECT_EQ(core().shown_drops(now_), 100u);
  at(2s);
  core().on_drops(30, now_);
  core().after_drain(now_);
  at(4900ms);
  core().on_drops(5, now_);
  core().after_drain(now_);
  at(5s);
  core().after_drain(now_);
  const std::string warn = " WARNING: kernel dropped ";
  EXPECT_EQ(lines(), (Lines{warn + "100 datagram(s) on the broker socket (receive buffer full)",
                            warn + "35 datagram(s) on the broker socket (receive buffer full)"}));
  EXPECT_EQ(sink_.priority_of(warn), util::Priority::Warning);
  EXPECT_EQ(core().shown_drops(now_), 35u);
  at(14899ms);
  EXPECT_EQ(core().shown_drops(now_), 35u);
  at(14900ms);
  EXPECT_FALSE(core().shown_drops(now_));
}

// In the journal, losses, refusals and data-path errors are warnings and the
// per-packet traces debug lines; everything else is information.
TEST_F(BrokerTest, LinePriorities) {
  make(Config{1, 60, true});
  const SockAddr a1 = v4(192, 0, 2, 1, 1), a2 = v4(192, 0, 2, 2, 2);
  ping(1, a1);
  ping(2, a2);
  // Set only after both PINGs, so their PONGs succeed and the first failure is the relayed DATA.
  sender_.fail_to = a2;
  feed(seal(1, proto::kind::kData, Bytes(1)), a1);
  at(5s);
  feed(seal(2, proto::kind::kPing, Bytes(8)), a2);
  // The steps are 5 s apart so that the shared socket limiter lets the send, PONG and receive
  // errors all through. Rejected packets have a limiter of their own, so one can be printed at 10
  // s too.
  at(10s);
  begin_drain();
  recv_error(ENOMEM);
  feed(Bytes(3), a1);
  at(15s);
  const proto::Auth other("another installation's secret");
  feed(seal(3, proto::kind::kPing, Bytes(8), 0, &other), a1);
  at(60s);
  // At 60 s this single call prints both the OFFLINE lines and the statistics.
  core().after_drain(now_);

  using P = util::Priority;
  const std::vector<std::pair<std::string, P>> want = {
      {" site 1: address none -> ", P::Info},
      {" site 1 ONLINE", P::Info},
      {" site 2: address none -> ", P::Info},
      {" data site 1 port 0 len 1", P::Debug},
      {" send to site 2 ", P::Warning},
      {" pong to ", P::Warning},
      {" recv: ", P::Warning},
      {" rejected non-nimbulink packet", P::Warning},
      {" REJECTED nimbulink packet", P::Warning},
      {" site 1 OFFLINE", P::Warning},
      {" stats 60s: ", P::Info},
  };
  for (const auto& [text, priority] : want) {
    EXPECT_EQ(sink_.priority_of(text), priority) << text;
  }
}

// One fresh packet from a new source moves a site, so a key holder (or a
// replay from spoofed sources) could print a line per packet: after the
// first three, at most one per site per 5 s, and the moves held back meanwhile
// are merged into the next, which tells where the site is then.
TEST_F(BrokerTest, AddressMoveFloodPrintsABoundedNumberOfLines) {
  const SockAddr a = v4(203, 0, 113, 5, 5000), b = v4(203, 0, 113, 5, 6000);
  feed(seal(3, proto::kind::kPong, Bytes(8)), a);
  reset();
  for (int i = 0; i < 1000; ++i) {
    at(std::chrono::microseconds(i * 4500));  // 4.5 s of flood, PINGs sent to the broker
    feed(seal(3, proto::kind::kPing, Bytes(8)), i % 2 ? a : b);
    core().after_drain(now_);
  }
  const std::string a_to_b = " site 3: address 203.0.113.5:5000 -> 203.0.113.5:6000";
  const std::string b_to_a = " site 3: address 203.0.113.5:6000 -> 203.0.113.5:5000";
  EXPECT_EQ(lines(), (Lines{a_to_b, b_to_a, a_to_b}));
  EXPECT_EQ(core().site(3).addr, a);               // the moves themselves are made
  ASSERT_EQ(core().next_wake(), test::t0() + 5s);  // before the sweep's second is up
  at(5s);
  core().after_drain(now_);
  EXPECT_EQ(lines(), (Lines{a_to_b, b_to_a, a_to_b, b_to_a + " (+996 more)"}));
  EXPECT_EQ(core().next_wake(), now_ + Broker::kMaxWait);  // nothing waits
}

}  // namespace
}  // namespace nimbulink::broker
