/*
 * Drives an edge through whole reporting periods on a simulated clock and compares the stats line
 * with figures that follow from the traffic sent. The counters and broker round trips belong to
 * one period and start again after its line, while the state of the peers carries over. A line
 * comes only when the edge's timers run at or after the end of a period, so the tests move the
 * clock and then tick.
 */
#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class StatsTest : public EdgeTest {
 protected:
  // With dup at 2, one captured datagram goes out twice on each path it takes, hence the 2/2 for a
  // single capture in the first test.
  void start(uint64_t secs) {
    auto c = base_config();
    c.stats_secs = secs;
    c.dup = 2;
    c.direct_timeout = 300s;  // direct paths stay up through the periods
    make(c);
  }
  // Picks the stats lines out of everything logged so far without consuming them, so the count
  // grows from period to period.
  std::vector<std::string> stats_lines() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind(" stats ", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

// Three of the four datagrams from the broker count as received: the original, its repeat and the
// one for a refused port. The 10-byte one fails authentication and shows only in bad_auth. The
// 1023 captured bytes print as 0 kB.
TEST_F(StatsTest, LineShowsEveryCounterAndStartsANewPeriod) {
  start(60);
  connect({3, 5});
  const SockAddr direct3 = v4(203, 0, 113, 3, 1);
  peer_pong(3, direct3);  // the path comes up
  capture(5000, std::vector<uint8_t>(1023, 0));
  deliver(packet(proto::kind::kData, 5, 1, 6000, {1}), kBroker);
  deliver(packet(proto::kind::kData, 5, 1, 6000, {1}), kBroker);
  deliver(std::vector<uint8_t>(10, 0), kBroker);
  deliver(packet(proto::kind::kData, 5, 2, 7000, {1}), kBroker);

  run_for(20s);
  peer_pong(3, direct3, 12340us);  // and measures its round trip
  // Stops 1 ms before the period ends, to show that the line does not come early.
  run_for(t0() + 60s - 1ms - now);
  EXPECT_TRUE(stats_lines().empty());
  // The broker went silent after its first PONG (a 0 us sample) and was lost.
  run_for(1ms);
  ASSERT_EQ(stats_lines().size(), 1u);
  EXPECT_EQ(stats_lines()[0],
            " stats 60s: broker DOWN peers=[3:direct 12.3ms] captured=1 (0 kB) nolink=0 tx "
            "direct/relay=2/2 tx_err=0 | rx direct/relay=0/3 injected=1 inj_err=0 replay/dup=1 "
            "bad_auth=1 bad_port=1 | broker rtt min/avg/max 0.0/0.0/0.0 ms");
  // Printing the line resets the figures. Without a sample the next line has to say n/a, whereas
  // the single 0 us sample above printed as 0.0.
  EXPECT_EQ(e().stats().rtt_min_us, edge::EdgeStats::kNoRtt);
  EXPECT_EQ(e().stats().captured, 0u);

  run_for(60s);
  ASSERT_EQ(stats_lines().size(), 2u);
  EXPECT_EQ(stats_lines()[1],
            " stats 60s: broker DOWN peers=[3:direct 12.3ms] captured=0 (0 kB) nolink=0 tx "
            "direct/relay=0/0 tx_err=0 | rx direct/relay=0/0 injected=0 inj_err=0 replay/dup=0 "
            "bad_auth=0 bad_port=0 | broker rtt min/avg/max n/a");
}

// The example line of the operator documentation, reproduced by traffic.
TEST_F(StatsTest, ReproducesTheDocumentedExample) {
  make([] {
    auto c = base_config();
    c.stats_secs = 60;
    return c;
  }());
  link();
  advance(100ms);
  auto pong_after = [&](uint64_t us) { broker_pong_after({3, 5}, std::chrono::microseconds(us)); };
  pong_after(20100);
  const SockAddr direct3 = v4(203, 0, 113, 3, 1);
  peer_pong(3, direct3);
  // 96,000 / 1024 is 93.75, printed as 93 kB.
  for (int i = 0; i < 1200; ++i) capture(5000, std::vector<uint8_t>(80, 0));  // 96,000 bytes
  for (int i = 0; i < 800; ++i) {
    deliver(packet(proto::kind::kData, 3, ++peer_seq[3], 6000, {}), direct3);
  }
  // Numbers 1 to 350 are new and the last 50 packets repeat 1 to 50. With the 800 direct ones that
  // makes 1150 injected and 50 repeats.
  for (uint64_t q = 1; q <= 400; ++q) {
    deliver(packet(proto::kind::kData, 5, q <= 350 ? q : q - 350, 6000, {}), kBroker);
  }
  advance_to(t0() + 58s);
  take_lines();
  pong_after(25000);
  // One tick's PINGs: the peer (whose path went down meanwhile) answers
  // after 12.34 ms, the broker after 20.4.
  peer_ping(3, direct3);
  next_tick();
  advance(12340us);
  peer_pong(3, direct3);
  // The clock already stands 12.34 ms after the tick, so only the remaining 8.06 ms are added to
  // make the broker's sample 20.4 ms.
  advance(20400us - 12340us);
  broker_pong({3, 5});
  // The fourth broker sample: 20.1, 25.0, 20.4 and 20.5 add up to 86.0, an average of 21.5 ms.
  pong_after(20500);
  advance_to(t0() + 60s);
  e().on_timers(now, wall);
  EXPECT_EQ(stats_lines(),
            std::vector<std::string>{
                " stats 60s: broker UP peers=[3:direct 12.3ms 5:relay] captured=1200 (93 kB) "
                "nolink=0 tx direct/relay=1200/1200 tx_err=0 | rx direct/relay=800/400 "
                "injected=1150 inj_err=0 replay/dup=50 bad_auth=0 bad_port=0 | broker rtt "
                "min/avg/max 20.1/21.5/25.0 ms"});
}

TEST_F(StatsTest, RoundTripFiguresAndRelayPeers) {
  start(10);
  link();
  // Late enough that the PONGs below are less than the broker's 3 s time-out old when the line is
  // printed, so it still says UP.
  advance(8s);
  // Three samples: 1.234, 2.0 and 3.5 ms.
  for (uint64_t us : {1234, 2000, 3500}) broker_pong_after({5}, std::chrono::microseconds(us));
  advance_to(t0() + 10s);
  e().on_timers(now, wall);
  auto l = stats_lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" broker UP peers=[5:relay] captured=0 (0 kB)"), std::string::npos) << l[0];
  EXPECT_NE(l[0].find("| broker rtt min/avg/max 1.2/2.2/3.5 ms"), std::string::npos) << l[0];
}

// 1024 bytes are the least that print as 1 kB; the 1023 of the first test print as 0.
TEST_F(StatsTest, KilobytesAreTruncated) {
  start(1);
  link();
  capture(5000, std::vector<uint8_t>(1024, 0));
  advance(1s);
  e().on_timers(now, wall);
  ASSERT_EQ(stats_lines().size(), 1u);
  EXPECT_NE(stats_lines()[0].find("captured=1 (1 kB)"), std::string::npos);
}

TEST_F(StatsTest, ZeroSecondsMeansNoLine) {
  start(0);
  link();
  for (int i = 0; i < 100; ++i) {
    advance(1h);
    e().on_timers(now, wall);
  }
  EXPECT_TRUE(stats_lines().empty());
}

// The minimum starts at the largest uint64_t and the maximum at 0, so the first sample replaces
// both without a special case.
TEST(EdgeStats, StartsEmptyAndTakesSamples) {
  edge::EdgeStats s;
  EXPECT_EQ(s.rtt_min_us, 18446744073709551615u);
  EXPECT_EQ(s.rtt_max_us, 0u);
  s.add_rtt_sample(1234);
  EXPECT_EQ(s.rtt_count, 1u);
  EXPECT_EQ(s.rtt_sum_us, 1234u);
  EXPECT_EQ(s.rtt_min_us, 1234u);
  EXPECT_EQ(s.rtt_max_us, 1234u);
}

}  // namespace
}  // namespace nimbulink::test
