// What the fuzz targets share: reading fields from the input, property
// checks that abort (libFuzzer saves the input), a log sink that only
// counts, and a reference replay window.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "proto/replay.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::fuzz {

// Fields taken from the front of the input; an exhausted input reads zeros.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t left() const { return rest_.size(); }

  uint8_t u8() {
    if (rest_.empty()) return 0;
    const uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | u8();
    return v;
  }
  // Up to n bytes, fewer at the end of the input.
  std::span<const uint8_t> bytes(std::size_t n) {
    const std::span<const uint8_t> out = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(out.size());
    return out;
  }
  std::span<const uint8_t> rest() { return bytes(rest_.size()); }

 private:
  std::span<const uint8_t> rest_;
};

// A broken property: the message, then abort so that the input is kept.
inline void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

class CountingSink final : public util::LogSink {
 public:
  void write(std::string_view line, util::Priority) override {
    check(!line.empty() && line.back() == '\n', "a log line ends with a newline");
    ++lines;
  }
  uint64_t lines = 0;
};

inline uint64_t fixed_wall() {
  return 12ull * 3600 * 1000000000ull;
}

// The replay rule written out plainly: the set of numbers seen within 1024
// of the highest, and a new start after 10 s of silence for a number within
// just under 120 s of the receiver's wall clock.
class ReferenceWindow {
 public:
  proto::Verdict check(uint64_t seq, util::Instant now, uint64_t wall) {
    if (!last_) return reset(seq, now);
    if (seq > top_) {
      if (seq - top_ >= 1024) return reset(seq, now);
      top_ = seq;
      seen_.insert(seq);
      seen_.erase(seen_.begin(), seen_.lower_bound(top_ >= 1023 ? top_ - 1023 : 0));
      last_ = now;
      return proto::Verdict::Fresh;
    }
    if (top_ - seq < 1024) {
      if (seen_.contains(seq)) return proto::Verdict::Duplicate;
      seen_.insert(seq);
      last_ = now;
      return proto::Verdict::Late;
    }
    const bool quiet = now - *last_ > std::chrono::seconds(10);
    const uint64_t w = util::wall_ns_at_least_1(wall);
    const uint64_t skew = w > seq ? w - seq : seq - w;
    if (quiet && skew < 120'000'000'000ull) return reset(seq, now);
    return proto::Verdict::Stale;
  }

  uint64_t top() const { return top_; }

 private:
  proto::Verdict reset(uint64_t seq, util::Instant now) {
    seen_ = {seq};
    top_ = seq;
    last_ = now;
    return proto::Verdict::Fresh;
  }

  std::set<uint64_t> seen_;
  uint64_t top_ = 0;
  std::optional<util::Instant> last_;
};

// A sequence number for a sealed packet, chosen by the input: the sender's
// next, one a little behind or ahead of its last, near the wall clock (a
// restarted sender), or anything.
inline uint64_t pick_seq(Input& in, uint64_t last, uint64_t wall) {
  const uint8_t how = in.u8();
  switch (how % 5) {
    case 0:
      return last + 1;
    case 1:
      return last - in.u16() % 2048;
    case 2:
      return last + 1 + in.u16() % 2048;
    case 3:
      return wall + static_cast<uint64_t>(int64_t{static_cast<int16_t>(in.u16())} * 10'000'000);
    default:
      return in.u64();
  }
}

}  // namespace nimbulink::fuzz
