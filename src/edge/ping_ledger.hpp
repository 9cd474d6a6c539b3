// The PINGs this edge sends and the PONGs that answer them. Every PING of a
// tick carries the tick's time, with its destination written into the low
// bits (proto::Ping): the site, and which of the few addresses pinged there.
// A PONG counts only as the first answer to a recent PING of ours, from the
// site and the very address that PING went to: a replayed or forged PONG, an
// answer to an earlier process, and a copy sent from another address echo
// nothing here, and neither does a second PONG to the same PING.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "util/addr.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

// How many ticks back an echo may reach: 3.2 s at the shortest ping interval,
// far more at the usual ones; the oldest echo is bounded by `max_age` too.
inline constexpr uint64_t kPingTicks = 64;

class PingLedger {
 public:
  // Stamps count nanoseconds from `start` on, from `epoch`: a random value
  // per process, so that an answer to an earlier process's PING echoes
  // nothing this one sent. An echo older than `max_age` is of no use.
  PingLedger(util::Instant start, uint64_t epoch, util::Duration max_age);

  // A new tick at `now`: its PINGs share its time.
  void tick(util::Instant now);
  // The stamp of this tick's PING to `to` of `site` (0: the broker), recorded
  // as sent. A site's fourth address takes the place of the one pinged
  // longest ago.
  uint64_t stamp(uint8_t site, const util::SockAddr& to);

  // A PONG of `site` (0: the broker) from `src` at `now`, echoing `echo`: its
  // round trip in microseconds if it is the first answer to one of our
  // recent PINGs to exactly there.
  std::optional<uint64_t> answer(uint8_t site, const util::SockAddr& src, uint64_t echo,
                                 util::Instant now);

 private:
  // The ticks among the recent ones that pinged one address, and which of
  // those PINGs have had their answer.
  struct Pinged {
    std::optional<util::SockAddr> to;
    uint64_t last_tick = 0;
    uint64_t unanswered = 0;  // bit i: tick last_tick - i pinged `to`, no answer yet
  };
  static constexpr std::size_t kSlots = 3;

  uint64_t time(util::Instant now) const { return epoch_ + util::nanos(now - start_); }
  std::optional<uint64_t> tick_of(uint64_t echo) const;
  static void record(Pinged& p, const util::SockAddr& to, uint64_t tick);

  util::Instant start_;
  uint64_t epoch_;
  uint64_t max_age_ns_;
  std::array<uint64_t, kPingTicks> tick_times_{};         // by tick number mod kPingTicks
  uint64_t ticks_ = 0;                                    // ticks so far; the current one's number
  std::array<std::array<Pinged, kSlots>, 256> pinged_{};  // by site, then slot
};

}  // namespace nimbulink::edge
