// Time passing as a loop lives it, for the tests that drive a core: the core
// is woken whenever it asked to be, and at the end. (Moving the clock past the
// core's wake-up without waking it is a stall of the process, which the cores
// tell apart.)
#pragma once

#include <algorithm>
#include <cstdint>

#include "util/time.hpp"

namespace nimbulink::test {

// Moves `now` (and `wall` with it) on to `until`, calling `wake()` at every
// `next_wake()` on the way and at `until`.
template <typename NextWake, typename Wake>
void wake_until(util::Instant& now, uint64_t& wall, util::Instant until, NextWake next_wake,
                Wake wake) {
  for (;;) {
    const util::Instant at = std::min(until, next_wake());
    wall += util::nanos(at - now);
    now = at;
    wake();
    if (at == until) return;
  }
}

}  // namespace nimbulink::test
