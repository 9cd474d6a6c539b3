// The time a PING carries, and the round trip its PONG gives back.
#pragma once

#include <cstdint>

#include "util/time.hpp"

namespace nimbulink::edge {

// Timestamps are nanoseconds since the edge started, counted from `epoch`;
// the broker and the peers echo them untouched.
class PingClock {
 public:
  explicit PingClock(util::Instant start, uint64_t epoch = 0) : start_(start), epoch_(epoch) {}

  uint64_t timestamp(util::Instant now) const { return epoch_ + util::nanos(now - start_); }

  // Microseconds since the PING that `echo` stamped; 0 for an echo from the
  // future (a forged or a mangled one).
  uint64_t rtt_us(util::Instant now, uint64_t echo) const {
    const uint64_t t = timestamp(now);
    return (t > echo ? t - echo : 0) / 1000;
  }

 private:
  util::Instant start_;
  uint64_t epoch_;
};

}  // namespace nimbulink::edge
