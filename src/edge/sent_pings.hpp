// The PINGs this edge sent lately, so that a PONG counts only as the answer
// to one of them: the timestamps of the last ticks, and for each destination
// which of those ticks pinged it. A replayed or forged PONG, or one sent from
// another address than the PING went to, echoes nothing here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "util/addr.hpp"

namespace nimbulink::edge {

// How many ticks back an echo may reach: 3.2 s at the shortest ping interval,
// far more at the usual ones; the oldest echo is bounded by the longest
// time-out as well.
inline constexpr uint64_t kPingTicks = 64;

// Every tick's PINGs share one timestamp; ticks are numbered from 1.
class PingTicks {
 public:
  // The tick stamped `timestamp`, later than every earlier one: its number.
  uint64_t add(uint64_t timestamp);
  // The number of the recent tick stamped `timestamp`, if there is one.
  std::optional<uint64_t> find(uint64_t timestamp) const;

 private:
  std::array<uint64_t, kPingTicks> stamps_{};
  uint64_t count_ = 0;
};

// The ticks among the recent ones that sent a PING to one address.
class PingsTo {
 public:
  // A PING to `to` in tick `tick`, the newest so far; another address
  // starts the record anew.
  void sent(const util::SockAddr& to, uint64_t tick);
  bool sent_to(const util::SockAddr& to, uint64_t tick) const;
  const std::optional<util::SockAddr>& to() const { return to_; }
  uint64_t last_tick() const { return last_tick_; }

 private:
  std::optional<util::SockAddr> to_;
  uint64_t last_tick_ = 0;
  uint64_t ticks_ = 0;  // bit i: tick last_tick_ - i pinged `to_`
};

// The same for the few addresses of one peer (its direct address, its PING
// source and its endpoint): a PING to a new address takes over the record
// that was pinged longest ago.
class PeerPings {
 public:
  void sent(const util::SockAddr& to, uint64_t tick);
  bool sent_to(const util::SockAddr& to, uint64_t tick) const;

 private:
  std::array<PingsTo, 3> to_;
};

}  // namespace nimbulink::edge
