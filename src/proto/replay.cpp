#include "proto/replay.hpp"

#include <chrono>

namespace nimbulink::proto {
namespace {

// A restarted sender is recognised only after this much silence of its window...
constexpr util::Duration kRestartQuiet = std::chrono::seconds(10);
// ...and only with a number this close to the receiver's wall clock (just under 120 s).
constexpr uint64_t kRestartSkewNs = 119'999'999'999;

}  // namespace

Verdict Replay::check(uint64_t seq, util::Instant now, uint64_t wall) {
  if (!last_) return reset(seq, now);

  if (seq > top_) {
    const uint64_t d = seq - top_;
    if (d >= kWindow) return reset(seq, now);
    // Free the slots of top + 1 .. seq - 1: bit by bit up to a word boundary,
    // then whole words, then the bits of the last partial word.
    uint64_t s = top_ + 1;
    for (; s < seq && s % 64 != 0; ++s) clear(s);
    for (; seq - s >= 64; s += 64) seen_[(s / 64) % 16] = 0;
    for (; s < seq; ++s) clear(s);
    top_ = seq;
    set(seq);
    last_ = now;
    return Verdict::Fresh;
  }

  if (top_ - seq < kWindow) {
    if (test(seq)) return Verdict::Duplicate;
    set(seq);
    last_ = now;
    return Verdict::Late;
  }

  // Far behind top: a replay, unless the sender restarted with a new seed.
  const bool quiet = now > *last_ && now - *last_ > kRestartQuiet;
  const uint64_t skew = wall > seq ? wall - seq : seq - wall;
  if (quiet && skew <= kRestartSkewNs) return reset(seq, now);
  return Verdict::Stale;
}

Verdict Replay::reset(uint64_t seq, util::Instant now) {
  seen_.fill(0);
  top_ = seq;
  set(seq);
  last_ = now;
  return Verdict::Fresh;
}

}  // namespace nimbulink::proto
