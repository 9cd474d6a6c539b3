#include "fixture.hpp"

namespace nimbulink::test {
namespace {

using util::cat;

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
  // Tunnel sends other than the broker PING and the sweeps: (destination, ttl).
  std::vector<std::pair<SockAddr, int>> peer_sends() const {
    std::vector<std::pair<SockAddr, int>> out;
    for (const auto& s : io.tunnel) {
      if (!(s.to == kBroker) && s.ttl != kSweepTtl) out.emplace_back(s.to, s.ttl);
    }
    return out;
  }
  // Where the sweeps went, and whether each came before every other peer send.
  std::vector<SockAddr> sweeps(bool* first = nullptr) const {
    std::vector<SockAddr> out;
    bool others = false;
    if (first) *first = true;
    for (const auto& s : io.tunnel) {
      if (s.to == kBroker) continue;
      if (s.ttl != kSweepTtl) {
        others = true;
        continue;
      }
      out.push_back(s.to);
      if (first && others) *first = false;
    }
    return out;
  }
  static constexpr int kSweepTtl = edge::Tunnel::kSweepTtl;
  std::vector<uint8_t> eight() { return {1, 2, 3, 4, 5, 6, 7, 8}; }
  // Site 9's endpoint, reported and then punched at the ticks of the 2 s
  // before a window: known long enough for normal PINGs in the window.
  void learn_endpoint_early() {
    broker_pong({9}, {{9, kEndpoint9}});
    for (uint64_t phase = 43000; phase < 45000; phase += 500) tick_at_phase(phase);
  }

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
  peer_pong(9, kSrc9, 12300us);
  peer_pong(9, kSrc9, 12300us);
  EXPECT_EQ(e().peers().find(9)->rtt_us, 12300u);
  // (UP lines come at most once per 5 s.)
  for (int i = 0; i < 10; ++i) {
    next_tick();
    broker_pong({});
    peer_pong(9, kSrc9);
  }
  // The peer's NAT moved it: it pings from its new address, and answers there.
  const SockAddr moved = v4(203, 0, 113, 6, 40000);
  peer_pong(9, moved, 12300us);
  auto l = take_lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], " DIRECT path to site 9 UP via 203.0.113.5:40000 (rtt 12.3 ms)");
  EXPECT_EQ(l[1], " DIRECT path to site 9 UP via 203.0.113.6:40000 (rtt 12.3 ms)");
  EXPECT_EQ(e().peers().find(9)->direct, moved);
  EXPECT_EQ(e().stats().rtt_count, 11u);  // the broker's PONGs; the peer's stay out

  // Keep the broker alive; the path goes down at the first tick 1.5 s after the last PONG.
  for (int i = 0; i < 3; ++i) {
    advance(500ms);
    broker_pong({});
    e().on_timers(now, wall);
    if (i < 2) {
      EXPECT_TRUE(e().peers().find(9)->direct_up()) << i;
    }
  }
  EXPECT_FALSE(e().peers().find(9)->direct_up());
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
  peer_pong(9, kSrc9);
  ASSERT_TRUE(e().peers().find(9)->direct_up());
  for (int i = 0; i < 3; ++i) {
    advance(500ms);
    broker_pong({9}, {{9, kEndpoint9}});
    e().on_timers(now, wall);
  }
  ASSERT_FALSE(e().peers().find(9)->direct_up());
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

// A path that flaps, a peer the broker lists and drops, an endpoint that
// moves back and forth: their lines come three at once, then the limit holds
// the rest back. Once it lets them out, with nothing changing any more, the
// last line about each tells its state, at most 5 s after the change.
TEST_F(DirectTest, LastLineOfAFlapTellsTheState) {
  start();
  const SockAddr ep2 = v4(198, 51, 100, 10, 40010);
  std::vector<std::pair<int, std::string>> said;  // (tick, line)
  for (int k = 0; k < 14; ++k) {
    next_tick();
    const bool listed = k == 0 || k == 2;
    broker_pong(listed ? std::vector<uint8_t>{9} : std::vector<uint8_t>{},
                {{9, k == 0 || k == 2 ? kEndpoint9 : ep2}});
    peer_ping(9, kSrc9);  // the peer keeps pinging; its path answers when it works
    const bool answers = k == 1 || k == 5 || k >= 9;
    if (answers && last_ping_to(kSrc9)) {
      std::vector<uint8_t> echo(8);
      proto::put_u64(echo.data(), *last_ping_to(kSrc9));
      deliver(packet(proto::kind::kPong, 9, ++peer_seq[9], 0, echo), kSrc9);
    }
    for (const std::string& l : take_lines()) said.emplace_back(k, l);
  }
  const std::string up = " DIRECT path to site 9 UP via 203.0.113.5:40000 (rtt 0.0 ms)";
  const std::string down =
      " DIRECT path to site 9 DOWN (no pong for 1500 ms) \u2013 falling back to relay";
  const std::string on = " peer site 9 ONLINE", off = " peer site 9 OFFLINE (per broker)";
  const auto ep = [](const char* a) {
    return cat(" peer site 9 public endpoint ", a, " \u2013 hole punching (window every 45 s)");
  };
  const std::string ep_a = ep("198.51.100.9:40009"), ep_b = ep("198.51.100.10:40010");
  // Held back at ticks 3 (the listing and the endpoint) and 8, 9 (the path);
  // let out 5 s after each one's first line.
  EXPECT_EQ(said, (std::vector<std::pair<int, std::string>>{{0, on},
                                                            {0, ep_a},
                                                            {1, off},
                                                            {1, ep_b},
                                                            {1, up},
                                                            {2, on},
                                                            {2, ep_a},
                                                            {4, down},
                                                            {5, up},
                                                            {10, off},
                                                            {10, ep_b},
                                                            {11, up + " (+1 more)"}}));
  EXPECT_TRUE(e().peers().find(9)->direct_up());
  EXPECT_FALSE(e().peers().find(9)->online);
  EXPECT_EQ(e().peers().find(9)->endpoint, ep2);
}

// A flap that ends on DOWN: UP, DOWN and UP take the three lines at once, the
// last DOWN waits for a token and then tells the path's state.
TEST_F(DirectTest, FlapEndingDownEndsOnDown) {
  start();
  std::vector<std::pair<int, std::string>> said;  // (tick, line), the path's only
  for (int k = 0; k < 14; ++k) {
    next_tick();
    peer_ping(9, kSrc9);
    if ((k == 1 || k == 5) && last_ping_to(kSrc9)) {
      std::vector<uint8_t> echo(8);
      proto::put_u64(echo.data(), *last_ping_to(kSrc9));
      deliver(packet(proto::kind::kPong, 9, ++peer_seq[9], 0, echo), kSrc9);
    }
    for (const std::string& l : take_lines()) {
      if (l.starts_with(" DIRECT")) said.emplace_back(k, l);
    }
  }
  const std::string up = " DIRECT path to site 9 UP via 203.0.113.5:40000 (rtt 0.0 ms)";
  const std::string down =
      " DIRECT path to site 9 DOWN (no pong for 1500 ms) \u2013 falling back to relay";
  EXPECT_EQ(said,
            (std::vector<std::pair<int, std::string>>{{1, up}, {4, down}, {5, up}, {11, down}}));
  EXPECT_FALSE(e().peers().find(9)->direct_up());
}

TEST_F(DirectTest, DownLineHasNoSuffixInBothMode) {
  start(Mode::Both);
  peer_pong(9, kSrc9);
  take_lines();
  run_for(1500ms);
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
  learn_endpoint_early();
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

// When an endpoint first gets normal PINGs, by when it was learned: the
// window's first second carries low-TTL PINGs only, as before; and an
// endpoint learned inside a window is punched for max(1 s, 3 ping intervals)
// first, so that the peer, which learns of us a broker PONG later, has
// punched its own NAT before our PINGs reach it. Without low-TTL bursts
// there is nothing to wait for.
struct WaitCase {
  uint64_t learn_ms;  // phase of the tick after the broker reported it; from 45000 on, the window
  uint64_t first_ms;  // phase of the first normal PING to it (from 90000 on, the next window)
  uint32_t punch_ttl;
  util::Duration ping_every;
};
void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << "learned at " << c.learn_ms << " ms, punch TTL " << c.punch_ttl << ", ping every "
      << util::whole_millis(c.ping_every) << " ms";
}
std::string wait_case_name(const ::testing::TestParamInfo<WaitCase>& info) {
  const WaitCase& c = info.param;
  return "Learned" + std::to_string(c.learn_ms) + "Ttl" + std::to_string(c.punch_ttl) + "Ping" +
         std::to_string(util::whole_millis(c.ping_every));
}

class PunchWait : public DirectTest, public ::testing::WithParamInterface<WaitCase> {};

// Ticks through this window and the next, checking every tick: outside the
// windows nothing goes to the endpoint; inside, the whole burst at every tick
// once the endpoint is known, and a normal PING from the expected tick on
// (outside the first second).
TEST_P(PunchWait, NormalPingsStartWhenThePeerHasHadTimeToPunch) {
  const WaitCase& c = GetParam();
  auto conf = base_config();
  conf.punch_ttl = c.punch_ttl;
  conf.ping_every = c.ping_every;
  make(conf);
  connect();
  const uint64_t step = util::whole_millis(c.ping_every);
  std::vector<int> burst;
  for (int ttl = 2; ttl <= static_cast<int>(c.punch_ttl); ++ttl) burst.push_back(ttl);
  std::optional<uint64_t> first_normal;
  for (uint64_t at = 39000; at < 100000; at += step) {
    if (at == c.learn_ms) broker_pong({9}, {{9, kEndpoint9}});
    advance(c.ping_every);
    wall = wall_at_phase(at);
    io.clear();
    e().on_timers(now, wall);
    std::vector<int> ttls;
    for (const auto& [to, ttl] : peer_sends()) {
      EXPECT_EQ(to, kEndpoint9);
      ttls.push_back(ttl);
    }
    const uint64_t phase = at % 45000;
    const bool in_window = phase < 10000;
    const bool known = at >= c.learn_ms;
    std::vector<int> want = known && in_window ? burst : std::vector<int>{};
    if (known && in_window && phase >= 1000 && at >= c.first_ms) want.push_back(64);
    EXPECT_EQ(ttls, want) << "at " << at;
    if (!first_normal && !ttls.empty() && ttls.back() == 64) first_normal = at;
  }
  EXPECT_EQ(first_normal, c.first_ms);
}

INSTANTIATE_TEST_SUITE_P(Learned, PunchWait,
                         ::testing::Values(
                             // Before the window: normal PINGs from its second second, as ever.
                             WaitCase{40000, 46000, 5, 500ms}, WaitCase{44000, 46000, 5, 500ms},
                             WaitCase{44500, 46000, 5, 500ms},
                             // Inside it: 1.5 s of bursts first, in its first second, its middle
                             // and late in it while there is time; then into the next window.
                             WaitCase{45000, 46500, 5, 500ms}, WaitCase{45500, 47000, 5, 500ms},
                             WaitCase{50000, 51500, 5, 500ms}, WaitCase{53000, 54500, 5, 500ms},
                             WaitCase{53500, 91000, 5, 500ms}, WaitCase{54500, 91000, 5, 500ms},
                             // The wait follows the ping interval, never below a second.
                             WaitCase{50000, 53000, 5, 1000ms}, WaitCase{50000, 51000, 5, 100ms},
                             WaitCase{50000, 51500, 2, 500ms},
                             // No bursts: the normal PINGs are the punch, and go out as ever.
                             WaitCase{50000, 50000, 0, 500ms}, WaitCase{50000, 50000, 1, 500ms},
                             WaitCase{45500, 46000, 1, 500ms}),
                         wait_case_name);

// A new endpoint starts the wait afresh; the old one gets nothing more.
TEST_F(DirectTest, MovedEndpointIsPunchedAgainBeforeItsNormalPings) {
  start();
  learn_endpoint_early();
  tick_at_phase(5000);
  ASSERT_EQ(peer_sends().back(), std::make_pair(kEndpoint9, 64));
  const SockAddr moved = v4(198, 51, 100, 9, 40010);
  broker_pong({9}, {{9, moved}});
  const std::vector<std::pair<SockAddr, int>> burst{{moved, 2}, {moved, 3}, {moved, 4}, {moved, 5}};
  for (uint64_t phase : {5500, 6000, 6500}) {
    tick_at_phase(phase);
    EXPECT_EQ(peer_sends(), burst) << phase;
  }
  tick_at_phase(7000);
  auto with_normal = burst;
  with_normal.emplace_back(moved, 64);
  EXPECT_EQ(peer_sends(), with_normal);
}

// A peer whose endpoint changes at every PONG only keeps its wait going: no
// more PINGs than a steady one gets, and none outside the windows.
TEST_F(DirectTest, FlappingEndpointIsNeverPunchedMoreOrOutsideTheWindows) {
  start();
  std::size_t in_window = 0;
  for (uint64_t at = 40000; at < 100000; at += 500) {
    const uint16_t port = static_cast<uint16_t>(40000 + at / 500 % 2);
    broker_pong({9}, {{9, v4(198, 51, 100, 9, port)}});
    tick_at_phase(at % 45000);
    const auto sends = peer_sends();
    if (at % 45000 >= 10000) {
      EXPECT_TRUE(sends.empty()) << at;
      continue;
    }
    ++in_window;
    ASSERT_EQ(sends.size(), 4u) << at;
    for (const auto& [to, ttl] : sends) {
      EXPECT_EQ(to.port, port);
      EXPECT_LT(ttl, 64);
    }
  }
  EXPECT_EQ(in_window, 40u);
}

// An endpoint that moves while the path stays up is where the peer's new
// flows come from (a restart, say): it gets the window's sweep and bursts at
// once, so that the own router has a flow towards it before the peer's
// punches arrive, but no normal PING while the path lasts, and nothing
// outside the windows. A path that comes up anew, there or elsewhere, ends it.
TEST_F(DirectTest, EndpointMovedUnderAnUpPathGetsTheWindowsBurstsOnly) {
  start();
  broker_pong({9}, {{9, kEndpoint9}});
  peer_pong(9, kEndpoint9);
  const SockAddr moved = v4(198, 51, 100, 9, 40010);
  const std::vector<std::pair<SockAddr, int>> keep_alive{{kEndpoint9, 64}};
  const std::vector<std::pair<SockAddr, int>> burst{
      {moved, 2}, {moved, 3}, {moved, 4}, {moved, 5}, {kEndpoint9, 64}};
  const auto tick_up = [&](uint64_t at, const SockAddr& path) {
    broker_pong({9}, {{9, moved}});
    peer_pong(9, path);
    tick_at_phase(at);
    ASSERT_TRUE(e().peers().find(9)->direct_up()) << at;
  };
  for (uint64_t at = 40000; at < 57000; at += 500) {
    tick_up(at, kEndpoint9);
    const bool window = at >= 45000 && at < 55000;
    EXPECT_EQ(peer_sends(), window ? burst : keep_alive) << at;
    EXPECT_EQ(sweeps(), at == 45000 ? std::vector<SockAddr>{moved} : std::vector<SockAddr>{}) << at;
  }
  peer_pong(9, kSrc9);  // the path moves, away from the endpoint too
  for (uint64_t at = 90000; at < 92000; at += 500) {
    tick_up(at, kSrc9);
    EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{kSrc9, 64}})) << at;
    EXPECT_TRUE(sweeps().empty()) << at;
  }
}

// A path that went down mid-window is punched afresh: its peer may have lost
// it only now, as well.
TEST_F(DirectTest, PathDownInTheWindowWaitsBeforeNormalPings) {
  start();
  learn_endpoint_early();
  peer_pong(9, kSrc9);
  ASSERT_TRUE(e().peers().find(9)->direct_up());
  for (uint64_t phase : {3000, 3500, 4000}) {  // down at the last: 1.5 s without a PONG
    broker_pong({9}, {{9, kEndpoint9}});
    tick_at_phase(phase);
  }
  ASSERT_FALSE(e().peers().find(9)->direct_up());
  std::vector<std::size_t> counts;
  for (uint64_t phase : {4500, 5000, 5500, 6000}) {
    tick_at_phase(phase);
    counts.push_back(peer_sends().size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 4, 5}));
}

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
  const SockAddr direct = v4(203, 0, 113, 7, 40000);
  peer_pong(9, direct);
  peer_ping(9, kSrc9);
  tick_at_phase(5000);
  EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{direct, 64}, {kSrc9, 64}}));
}

TEST_F(DirectTest, FailingTtlSkipsThatPingAndTheTickGoesOn) {
  start();
  learn_endpoint_early();
  io.ttl_error = EPERM;
  tick_at_phase(5000);
  EXPECT_EQ(peer_sends(), (std::vector<std::pair<SockAddr, int>>{{kEndpoint9, 64}}));
}

// Every send that fails is counted and reported in one place, the copies'
// line limit shared: a peer's PINGs and PONGs as `unsent` (the next tick or
// the peer's next PING tries again), the broker's PING in tx_err.
TEST_F(DirectTest, FailedSendsToAPeerAreCountedAndReported) {
  start();
  peer_pong(9, kSrc9);
  take_lines();
  io.failing = {kSrc9};
  next_tick();
  peer_ping(9, kSrc9);
  EXPECT_EQ(e().refusals()[edge::Refusal::Unsent], 2u);  // the keep-alive, the PONG
  EXPECT_EQ(e().stats().tx_err, 0u);
  const std::string err = " Network is unreachable (os error " + std::to_string(ENETUNREACH) + ")";
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{" ping site 9 203.0.113.5:40000:" + err + " (+0 suppressed)"});
  io.failing = {kSrc9, kBroker};
  next_tick();
  EXPECT_EQ(e().stats().tx_err, 1u);
  EXPECT_EQ(take_lines(), std::vector<std::string>{});  // within the 5 s of the last
}

// A window opens with one PING that ends at the own router to every endpoint
// it punches, before any burst: the router's timed-out entries of last
// window's punches would lend their ports to this window's. Nothing else is
// swept: not a direct peer, not later in the window, not outside it.
TEST_F(DirectTest, WindowOpensWithASweepOfEveryPunchedEndpoint) {
  start();
  const SockAddr endpoint7 = v4(198, 51, 100, 7, 40007);
  const SockAddr endpoint8 = v4(198, 51, 100, 8, 40008);
  const std::vector<std::pair<uint8_t, SockAddr>> eps{
      {7, endpoint7}, {8, endpoint8}, {9, kEndpoint9}};
  broker_pong({7, 8, 9}, eps);
  peer_pong(8, endpoint8);
  ASSERT_TRUE(e().peers().find(8)->direct_up());
  const std::vector<SockAddr> punched{endpoint7, kEndpoint9}, none;
  for (uint64_t at = 43000; at < 100000; at += 500) {
    broker_pong({7, 8, 9}, eps);
    peer_pong(8, endpoint8);
    advance(500ms);
    wall = wall_at_phase(at);
    io.clear();
    e().on_timers(now, wall);
    bool first = false;
    EXPECT_EQ(sweeps(&first), at % 45000 == 0 ? punched : none) << at;
    EXPECT_TRUE(first) << at;
  }
  EXPECT_EQ(io.ttl, 64);
}

// Without low-TTL bursts nothing low-TTL goes out.
TEST_F(DirectTest, NoSweepWithoutBursts) {
  start(Mode::P2p, 1);
  broker_pong({9}, {{9, kEndpoint9}});
  for (uint64_t phase : {0, 500, 1000, 1500}) {
    tick_at_phase(phase);
    EXPECT_TRUE(sweeps().empty()) << phase;
  }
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
