// The clocks the loops read once per wake-up and hand down to the cores.
#pragma once

#include <cstdint>
#include <string>

#include "util/time.hpp"

namespace nimbulink::util {

// Current monotonic time.
Instant mono_now();

// Wall-clock nanoseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
uint64_t wall_ns();

// The log timestamp of the current wall-clock time.
std::string ts();

}  // namespace nimbulink::util
