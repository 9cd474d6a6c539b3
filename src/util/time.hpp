// Clock types shared by every mode. Cores never read a clock: the loops read
// the monotonic clock and the wall clock (util/sys/clock.hpp) and hand the
// readings down.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace nimbulink::util {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// The wall clock as sequence seeds and the replay window use it: never below 1.
inline uint64_t wall_ns_at_least_1(uint64_t wall) {
  return wall == 0 ? 1 : wall;
}

// Nanoseconds of a non-negative duration, kept to 64 bits; 0 when negative.
inline uint64_t nanos(Duration d) {
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
}

// Whole seconds of `to - from`; 0 when the clock went backwards.
inline uint64_t whole_seconds(Instant from, Instant to) {
  return to <= from ? 0
                    : static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Milliseconds for a poll, rounded up so that the loop never wakes early and
// spins until a deadline; 0 for a deadline passed, at most 2^30.
inline int ceil_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(ms < (int64_t{1} << 30) ? ms : (int64_t{1} << 30));
}

// Whole milliseconds of a duration, as printed in messages.
inline uint64_t whole_millis(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The earlier of two deadlines, either of which may be missing.
inline std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace nimbulink::util
