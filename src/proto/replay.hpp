// The per-sender replay and duplicate window over 64-bit sequence numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "util/time.hpp"

namespace nimbulink::proto {

enum class Verdict : uint8_t { Fresh = 0, Late = 1, Duplicate = 2, Stale = 3 };

inline bool accepted(Verdict v) {
  return v == Verdict::Fresh || v == Verdict::Late;
}

class Replay {
 public:
  static constexpr uint64_t kWindow = 1024;

  // `wall` is the receiver's wall clock in nanoseconds since 1970, at least 1.
  Verdict check(uint64_t seq, util::Instant now, uint64_t wall);

 private:
  bool test(uint64_t s) const { return seen_[(s / 64) % 16] >> (s % 64) & 1; }
  void set(uint64_t s) { seen_[(s / 64) % 16] |= uint64_t{1} << (s % 64); }
  void clear(uint64_t s) { seen_[(s / 64) % 16] &= ~(uint64_t{1} << (s % 64)); }
  Verdict reset(uint64_t seq, util::Instant now);

  std::array<uint64_t, 16> seen_{};
  uint64_t top_ = 0;
  std::optional<util::Instant> last_;
};

}  // namespace nimbulink::proto
