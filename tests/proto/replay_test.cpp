#include "proto/replay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace nimbulink::proto {
namespace {

using std::chrono::milliseconds;
using V = Verdict;

const util::Instant kT0 = util::Instant{} + std::chrono::hours(1);

// A wall clock that a sender seeded recently would be near (2023-11-14).
constexpr uint64_t kWall = 1'700'000'000'000'000'000;
constexpr uint64_t kNs = 1'000'000'000;

struct Row {
  uint64_t seq;
  Verdict want;
  int64_t at_ms = 0;      // reception time after kT0
  uint64_t wall = kWall;  // receiver's wall clock
};

void run(const std::vector<Row>& rows) {
  Replay w;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(w.check(r.seq, kT0 + milliseconds(r.at_ms), r.wall), r.want)
        << "row " << i + 1 << ": seq " << r.seq << " at " << r.at_ms << " ms";
  }
}

TEST(Replay, FirstPacketLateAndDuplicate) {
  run({{1000, V::Fresh},
       {1000, V::Duplicate},
       {999, V::Late},
       {999, V::Duplicate},
       {1001, V::Fresh},
       {1003, V::Fresh},
       {1002, V::Late},
       {1003, V::Duplicate}});
  // A fresh window takes any first number, 0 and the largest included.
  run({{0, V::Fresh}, {0, V::Duplicate}, {1, V::Fresh}});
  run({{UINT64_MAX, V::Fresh},
       {UINT64_MAX, V::Duplicate},
       {UINT64_MAX - 1023, V::Late},
       {UINT64_MAX - 1024, V::Stale}});
}

TEST(Replay, WindowEdges) {
  run({{5000, V::Fresh},
       {3977, V::Late},  // top - 1023: inside
       {3977, V::Duplicate},
       {3976, V::Stale},  // top - 1024: outside, no restart within 10 s
       {5000, V::Duplicate}});
}

TEST(Replay, ForwardJumps) {
  // +1023 keeps the window: 5000 is still remembered, the skipped numbers are
  // free, and a slot last used by 4100 now belongs to 5124.
  run({{5000, V::Fresh},
       {4100, V::Late},
       {6023, V::Fresh},
       {5001, V::Late},
       {6022, V::Late},
       {5124, V::Late},
       {5000, V::Duplicate},
       {4999, V::Stale},
       {4100, V::Stale}});
  // +1024 clears everything.
  run({{5000, V::Fresh},
       {6024, V::Fresh},
       {5001, V::Late},
       {6023, V::Late},
       {5000, V::Stale},
       {6024, V::Duplicate}});
  // After top + 1 the slot of top - 1023 is reused.
  run({{5000, V::Fresh}, {3977, V::Late}, {5001, V::Fresh}, {3977, V::Stale}, {3978, V::Late}});
}

// A step forward frees exactly the skipped slots, whatever the alignment of
// top and the length of the step, and keeps every other number it remembered.
TEST(Replay, ForwardStepFreesExactlyTheSkippedSlots) {
  for (uint64_t top : {uint64_t{5000}, uint64_t{5120}, uint64_t{5183}}) {
    for (uint64_t d : {1, 2, 63, 64, 65, 127, 128, 500, 1022, 1023}) {
      SCOPED_TRACE(testing::Message() << "top " << top << " step " << d);
      Replay w;
      ASSERT_EQ(w.check(top, kT0, kWall), V::Fresh);
      for (uint64_t s = top - 1023; s < top; ++s) ASSERT_EQ(w.check(s, kT0, kWall), V::Late);
      ASSERT_EQ(w.check(top + d, kT0, kWall), V::Fresh);
      for (uint64_t s = top + 1; s < top + d; ++s) ASSERT_EQ(w.check(s, kT0, kWall), V::Late) << s;
      for (uint64_t s = top + d - 1023; s <= top; ++s) {
        ASSERT_EQ(w.check(s, kT0, kWall), V::Duplicate) << s;
      }
      ASSERT_EQ(w.check(top + d - 1024, kT0, kWall), V::Stale);
    }
  }
}

TEST(Replay, RestartRule) {
  const uint64_t top = kWall;
  const uint64_t restart = top - 10'000;
  // Stale while the window has been quiet for 10 s or less; then Fresh, and the
  // restarted stream carries on as usual.
  run({{top, V::Fresh, 0},
       {restart, V::Stale, 5'000},
       {restart, V::Stale, 10'000},
       {restart, V::Fresh, 10'001, kWall + 10 * kNs},
       {restart + 2, V::Fresh, 10'002},
       {restart + 1, V::Late, 10'003},
       {restart, V::Duplicate, 10'004}});
  // The sender's number must be within 119,999,999,999 ns of the wall clock, on
  // either side.
  const uint64_t bound = 119'999'999'999;
  for (const auto& [wall, want] :
       std::vector<std::pair<uint64_t, Verdict>>{{restart + bound, V::Fresh},
                                                 {restart + bound + 1, V::Stale},
                                                 {restart - bound, V::Fresh},
                                                 {restart - bound - 1, V::Stale}}) {
    run({{top, V::Fresh, 0}, {restart, want, 20'000, wall}});
  }
  // Far apart across the ends of the range: no wrap-around makes them close.
  run({{2'000'000, V::Fresh, 0}, {100, V::Stale, 20'000, UINT64_MAX - 50}});
  run({{UINT64_MAX, V::Fresh, 0}, {UINT64_MAX - 5000, V::Stale, 20'000, 50}});
  // A clock that went back counts as no time passed.
  run({{top, V::Fresh, 100'000}, {restart, V::Stale, 0}});
}

TEST(Replay, OnlyAcceptedPacketsRefreshTheWindow) {
  const uint64_t top = kWall;
  // Replays (Duplicate, Stale) keep the window ageing: restartable after 10 s.
  run({{top, V::Fresh, 0},
       {top, V::Duplicate, 6'000},
       {top - 5'000, V::Stale, 8'000},
       {top - 10'000, V::Fresh, 10'500}});
  // A Late packet does refresh it.
  run({{top, V::Fresh, 0}, {top - 1, V::Late, 6'000}, {top - 10'000, V::Stale, 10'500}});
}

}  // namespace
}  // namespace nimbulink::proto
