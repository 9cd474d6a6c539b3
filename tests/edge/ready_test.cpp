// The loop's schedule, driven without sockets: how long it waits, and a model
// of edge-triggered sockets whose drains take at most a fixed number of
// datagrams, with a tick that falls due after some drains.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "edge/loop/ready.hpp"

namespace nimbulink::edge {
namespace {

std::vector<uint32_t> round_of(const ReadySet& r) {
  return {r.round().begin(), r.round().end()};
}

TEST(WaitMs, UntilTheTickRoundedUpAndShorterForLookupsAndBacklogs) {
  using namespace std::chrono_literals;
  const util::Instant now = util::Instant{} + 1000h;
  struct Case {
    util::Duration to_tick;
    bool lookup, backlog, deferred;
    int want;
  };
  const Case cases[] = {
      {500ms, false, false, false, 500},
      {499'001us, false, false, false, 500},  // never early: a poll cut short would spin
      {-3ms, false, false, false, 0},
      {500ms, true, false, false, 20},  // a lookup's end is taken within 20 ms
      {7ms, true, false, false, 7},
      {500ms, false, false, true, 1},
      {500ms, true, true, true, 0},
      {10000h, false, false, false, 1 << 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wait_ms(now, now + c.to_tick, c.lookup, c.backlog, c.deferred), c.want)
        << c.to_tick.count() << " ns, lookup " << c.lookup << ", backlog " << c.backlog
        << ", deferred " << c.deferred;
  }
}

TEST(ReadySet, ASocketBothDeferredAndReportedIsServedOnce) {
  ReadySet ready(8);
  ready.start_round();
  ready.add(3);
  ready.add(5);
  ready.add(3);
  EXPECT_EQ(round_of(ready), (std::vector<uint32_t>{3, 5}));
  ready.defer(5);
  ready.defer(5);
  EXPECT_TRUE(ready.has_deferred());

  ready.start_round();
  EXPECT_FALSE(ready.has_deferred());
  ready.add(5);  // new datagrams arrived on the deferred socket too
  ready.add(1);
  ready.add(99);  // not a capture token
  EXPECT_EQ(round_of(ready), (std::vector<uint32_t>{5, 1}));

  ready.start_round();
  EXPECT_TRUE(round_of(ready).empty());
  ready.add(5);
  EXPECT_EQ(round_of(ready), std::vector<uint32_t>{5});
}

// Sockets 0-2 are flooded (every iteration brings far more than one drain
// takes), socket 3 gets one datagram per iteration. The poller reports a
// socket whenever new datagrams arrived, deferred or not.
TEST(ServeRound, AFloodCostsEachSocketOneDrainPerIteration) {
  constexpr std::size_t kCap = 1024;
  std::map<uint32_t, std::size_t> queued;
  ReadySet ready(4);
  for (int iteration = 0; iteration < 200; ++iteration) {
    for (uint32_t s = 0; s < 3; ++s) queued[s] += 5000;
    queued[3] += 1;
    ready.start_round();
    for (uint32_t s = 0; s < 4; ++s) ready.add(s);

    std::map<uint32_t, int> drains;
    std::size_t steady = 0;
    serve_round(
        ready,
        [&](uint32_t s) {
          drains[s] += 1;
          std::size_t take = std::min(queued[s], kCap);
          queued[s] -= take;
          if (s == 3) steady += take;
          return take == kCap;  // cut short: datagrams may be left
        },
        [] { return false; });
    for (uint32_t s = 0; s < 4; ++s) ASSERT_EQ(drains[s], 1) << "iteration " << iteration;
    ASSERT_EQ(steady, 1u);
    ASSERT_TRUE(ready.has_deferred());
  }
}

TEST(ServeRound, ADueTickEndsTheRoundAndTheRestComesNext) {
  ReadySet ready(6);
  ready.start_round();
  for (uint32_t s : {4, 0, 2, 5}) ready.add(s);
  std::vector<uint32_t> served;
  int checks = 0;
  serve_round(
      ready,
      [&](uint32_t s) {
        served.push_back(s);
        return s == 4;  // socket 4 is cut short
      },
      [&] { return ++checks == 2; });  // due after the second drain
  EXPECT_EQ(served, (std::vector<uint32_t>{4, 0}));

  ready.start_round();
  EXPECT_EQ(round_of(ready), (std::vector<uint32_t>{4, 2, 5}));
  served.clear();
  serve_round(
      ready,
      [&](uint32_t s) {
        served.push_back(s);
        return false;
      },
      [] { return true; });  // at least one drain per round, however late
  EXPECT_EQ(served, std::vector<uint32_t>{4});
}

}  // namespace
}  // namespace nimbulink::edge
