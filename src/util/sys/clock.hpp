// The clocks the loops read once per wake-up and hand down to the cores.
#pragma once

#include <cstdint>

#include "util/time.hpp"

namespace nimbulink::util {

// Current monotonic time.
Instant mono_now();

// Wall-clock nanoseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t wall_ns();

// A number below 2^62 that differs from one process to the next: random from
// the kernel, or where it cannot give one, the wall clock.
uint64_t random_below_2_62();

}  // namespace nimbulink::util
