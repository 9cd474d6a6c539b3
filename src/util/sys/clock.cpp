#include "util/sys/clock.hpp"

#include <sys/random.h>
#include <time.h>

namespace nimbulink::util {

Instant mono_now() {
  return Clock::now();
}

uint64_t wall_ns() {
  timespec t{};
  if (clock_gettime(CLOCK_REALTIME, &t) != 0 || t.tv_sec < 0) return 0;
  // Kept to 64 bits: wraps only some five centuries from now.
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t random_below_2_62() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) v = wall_ns();
  return v >> 2;
}

}  // namespace nimbulink::util
