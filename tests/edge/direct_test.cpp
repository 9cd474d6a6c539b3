#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class DirectTest : public EdgeTest {
 protected:
  void start(Mode mode = Mode::P2p, uint32_t punch_ttl = 5) {
    auto c = base_config();
    c.mode = mode;
    c.punch_ttl = punch_ttl;
    make(c);
    connect();
    io.clear();
    take_lines();
  }
  void tick_at_phase(uint64_t phase_ms) {
    advance(500ms);
    wall = wall_at_phase(phase_ms);
    io.clear();
    e().on_timers(now, wall);
  }
  // Tunnel sends other than the broker PING: (destination, ttl).
  std::vector<std::pair<SockAddr, int>> peer_sends() const {
    std::vector<std::pair<SockAddr, int>> out;
    for (const auto& s : io.tunnel) {
      if (!(s.to == kBroker)) out.emplace_back(s.to, s.ttl);
    }
    return out;
  }
  std::vector<uint8_t> eight() { return {1, 2, 3, 4, 5, 6, 7, 8}; }

  const SockAddr kEndpoint9 = v4(198, 51, 100, 9, 40009);
  const SockAddr kSrc9 = v4(203, 0, 113, 5, 40000);
};

TEST_F(DirectTest, PeerPingIsAnsweredToItsSourceAndPingedFromThenOn) {
  start();
  deliver(packet(proto::kind::kPing, 9, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), kSrc9);
  ASSERT_EQ(io.tunnel.size(), 1u);
  const auto& pong = io.tunnel[0];
  EXPECT_EQ(pong.to, kSrc9);
  ASSERT_EQ(pong.bytes.size(), 38u);
  auto h = proto::Auth(kSecret).open(pong.bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, proto::kind::kPong);
  EXPECT_EQ(h->site, 1);
  EXPECT_EQ(std::vector<uint8_t>(pong.bytes.begin() + 14, pong.bytes.begin() + 22), eight());
  EXPECT_EQ(e().peers().find(9)->ping_src, kSrc9);

  tick_at_phase(20000);
  EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{kSrc9, 64}}));
}

TEST_F(DirectTest, PongBringsThePathUpMovesItAndSilenceTakesItDown) {
  start();
  advance(12300us);
  deliver(packet(proto::kind::kPong, 9, 1, 0, std::vector<uint8_t>(8, 0)), kSrc9);
  auto since_start = util::nanos(now - t0());
  // Echo a timestamp 12.3 ms in the past.
  std::vector<uint8_t> ts(8);
  proto::put_u64(ts.data(), since_start - 12'300'000);
  deliver(packet(proto::kind::kPong, 9, 2, 0, ts), kSrc9);
  EXPECT_EQ(e().peers().find(9)->rtt_us, 12300u);
  const SockAddr moved = v4(203, 0, 113, 6, 40000);
  deliver(packet(proto::kind::kPong, 9, 3, 0, ts), moved);
  auto l = take_lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], " DIRECT path to site 9 UP via 203.0.113.5:40000 (rtt 12.3 ms)");
  EXPECT_EQ(l[1], " DIRECT path to site 9 UP via 203.0.113.6:40000 (rtt 12.3 ms)");
  EXPECT_EQ(e().peers().find(9)->direct, moved);
  EXPECT_EQ(e().stats().rtt_count, 1u);  // peer round trips stay out of the broker's figures

  // Keep the broker alive; the path goes down at the first tick 1.5 s after the last PONG.
  for (int i = 0; i < 3; ++i) {
    advance(500ms);
    broker_pong({});
    e().on_timers(now, wall);
    if (i < 2) {
      EXPECT_TRUE(e().peers().find(9)->direct_up) << i;
    }
  }
  EXPECT_FALSE(e().peers().find(9)->direct_up);
  EXPECT_EQ(e().peers().find(9)->direct, moved);
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{
                " DIRECT path to site 9 DOWN (no pong for 1500 ms) \u2013 falling back "
                "to relay"});
}

// After a router reboot the peer's PING source is a mapping that no longer
// exists; pinging it at every tick keeps a stale entry alive in the far
// router, so a path that went down must stop pinging it until a new PING
// comes, and punch only in the windows.
TEST_F(DirectTest, PathDownForgetsThePingSourceUntilANewPing) {
  start();
  broker_pong({9}, {{9, kEndpoint9}});
  deliver(packet(proto::kind::kPing, 9, 1, 0, eight()), kSrc9);
  deliver(packet(proto::kind::kPong, 9, 2, 0, eight()), kSrc9);
  ASSERT_TRUE(e().peers().find(9)->direct_up);
  for (int i = 0; i < 3; ++i) {
    advance(500ms);
    broker_pong({9}, {{9, kEndpoint9}});
    e().on_timers(now, wall);
  }
  ASSERT_FALSE(e().peers().find(9)->direct_up);
  EXPECT_FALSE(e().peers().find(9)->ping_src);

  // Outside the window nothing goes to the peer for the rest of the cycle.
  for (uint64_t phase = 20000; phase < 45000; phase += 500) {
    tick_at_phase(phase);
    EXPECT_TRUE(peer_sends().empty()) << phase;
  }
  // In the window only the endpoint is punched.
  tick_at_phase(5000);
  EXPECT_EQ(
      peer_sends(),
      (std::vector<std::pair<SockAddr, int>>{
          {kEndpoint9, 2}, {kEndpoint9, 3}, {kEndpoint9, 4}, {kEndpoint9, 5}, {kEndpoint9, 64}}));
  // A new PING makes its source a target again.
  const SockAddr rebound = v4(203, 0, 113, 5, 41234);
  deliver(packet(proto::kind::kPing, 9, 3, 0, eight()), rebound);
  tick_at_phase(20000);
  EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{rebound, 64}}));
}

TEST_F(DirectTest, DownLineHasNoSuffixInBothMode) {
  start(Mode::Both);
  deliver(packet(proto::kind::kPong, 9, 1, 0, eight()), kSrc9);
  take_lines();
  advance(1500ms);
  broker_pong({});
  e().on_timers(now, wall);
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{" DIRECT path to site 9 DOWN (no pong for 1500 ms)"});
}

// Punch schedule: the burst from TTL 2 to `punch_ttl` in the first 10 s of the
// 45 s cycle, a normal PING to the endpoint from the second second on.
struct PunchCase {
  uint64_t phase_ms;
  uint32_t punch_ttl;
  std::vector<int> ttls;  // of the PINGs to the endpoint, in order
};
// Names the case in test output and in the test list, the same in every build.
void PrintTo(const PunchCase& c, std::ostream* os) {
  *os << "phase " << c.phase_ms << " ms, punch TTL " << c.punch_ttl;
}
std::string punch_case_name(const ::testing::TestParamInfo<PunchCase>& info) {
  return "Phase" + std::to_string(info.param.phase_ms) + "Ttl" +
         std::to_string(info.param.punch_ttl);
}

class PunchSchedule : public DirectTest, public ::testing::WithParamInterface<PunchCase> {};

TEST_P(PunchSchedule, SendsTheBurstAndTheEndpointPing) {
  const PunchCase& c = GetParam();
  start(Mode::P2p, c.punch_ttl);
  broker_pong({9}, {{9, kEndpoint9}});
  tick_at_phase(c.phase_ms);
  std::vector<int> ttls;
  for (const auto& [to, ttl] : peer_sends()) {
    EXPECT_EQ(to, kEndpoint9);
    ttls.push_back(ttl);
  }
  EXPECT_EQ(ttls, c.ttls);
  EXPECT_EQ(io.ttl, 64);  // set back after the burst
}

INSTANTIATE_TEST_SUITE_P(Phases, PunchSchedule,
                         ::testing::Values(PunchCase{500, 5, {2, 3, 4, 5}},
                                           PunchCase{5000, 5, {2, 3, 4, 5, 64}},
                                           PunchCase{20000, 5, {}}, PunchCase{500, 2, {2}},
                                           PunchCase{5000, 2, {2, 64}}, PunchCase{500, 0, {}},
                                           PunchCase{5000, 0, {64}}, PunchCase{9999, 1, {64}},
                                           PunchCase{10000, 5, {}}, PunchCase{999, 0, {}}),
                         punch_case_name);

TEST_F(DirectTest, PingSourceEqualToTheEndpointIsPingedOnceAndNotPunched) {
  start();
  broker_pong({9}, {{9, kEndpoint9}});
  deliver(packet(proto::kind::kPing, 9, 1, 0, eight()), kEndpoint9);
  tick_at_phase(5000);
  EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{kEndpoint9, 64}}));
}

TEST_F(DirectTest, DirectPeerGetsKeepAlivesNotPunches) {
  start();
  broker_pong({9}, {{9, kEndpoint9}});
  deliver(packet(proto::kind::kPing, 9, 1, 0, eight()), kSrc9);
  const SockAddr direct = v4(203, 0, 113, 7, 40000);
  deliver(packet(proto::kind::kPong, 9, 2, 0, eight()), direct);
  tick_at_phase(5000);
  EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{direct, 64}, {kSrc9, 64}}));
}

TEST_F(DirectTest, FailingTtlSkipsThatPingAndTheTickGoesOn) {
  start();
  broker_pong({9}, {{9, kEndpoint9}});
  io.ttl_error = EPERM;
  tick_at_phase(5000);
  EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{kEndpoint9, 64}}));
}

TEST_F(DirectTest, RelayModeNeverPingsPeers) {
  start(Mode::Relay);
  broker_pong({9}, {{9, kEndpoint9}});
  tick_at_phase(5000);
  EXPECT_TRUE(peer_sends().empty());
}

TEST_F(DirectTest, BeforeThe1970sThePhaseIsZero) {
  start();
  broker_pong({9}, {{9, kEndpoint9}});
  advance(500ms);
  io.clear();
  e().on_timers(now, 0);
  EXPECT_EQ(peer_sends().size(), 4u);  // the burst only
}

}  // namespace
}  // namespace nimbulink::test
