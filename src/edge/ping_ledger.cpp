#include "edge/ping_ledger.hpp"

#include "proto/messages.hpp"

namespace nimbulink::edge {

PingLedger::PingLedger(util::Instant start, uint64_t epoch, util::Duration max_age)
    : start_(start), epoch_(epoch), max_age_ns_(util::nanos(max_age)) {}

void PingLedger::tick(util::Instant now) {
  ++ticks_;
  tick_times_[ticks_ % kPingTicks] = proto::Ping::stamp(time(now), 0, 0);
}

uint64_t PingLedger::stamp(uint8_t site, const util::SockAddr& to) {
  std::array<Pinged, kSlots>& slots = pinged_[site];
  std::size_t slot = 0;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slots[i].to == to) {
      slot = i;
      break;
    }
    if (slots[i].last_tick < slots[slot].last_tick) slot = i;
  }
  record(slots[slot], to, ticks_);
  return proto::Ping::stamp(tick_times_[ticks_ % kPingTicks], site, static_cast<uint8_t>(slot));
}

void PingLedger::record(Pinged& p, const util::SockAddr& to, uint64_t tick) {
  if (p.to != to) {
    p.to = to;
    p.unanswered = 0;
  } else if (tick > p.last_tick) {
    const uint64_t shift = tick - p.last_tick;
    p.unanswered = shift >= kPingTicks ? 0 : p.unanswered << shift;
  }
  p.last_tick = tick;
  p.unanswered |= 1;
}

// The tick whose time `echo` carries, among the recent ones.
std::optional<uint64_t> PingLedger::tick_of(uint64_t echo) const {
  const uint64_t t = proto::Ping::stamp(echo, 0, 0);
  for (uint64_t back = 0; back < kPingTicks && back < ticks_; ++back) {
    const uint64_t tick = ticks_ - back;
    if (tick_times_[tick % kPingTicks] == t) return tick;
  }
  return std::nullopt;
}

std::optional<uint64_t> PingLedger::answer(uint8_t site, const util::SockAddr& src, uint64_t echo,
                                           util::Instant now) {
  const uint64_t t = time(now);
  const uint64_t sent = proto::Ping::stamp(echo, 0, 0);  // the tick's time
  if (sent > t || t - sent > max_age_ns_) return std::nullopt;
  const uint8_t slot = proto::Ping::slot_of(echo);
  if (proto::Ping::site_of(echo) != site || slot >= kSlots) return std::nullopt;
  const std::optional<uint64_t> tick = tick_of(echo);
  Pinged& p = pinged_[site][slot];
  if (!tick || p.to != src || *tick > p.last_tick) return std::nullopt;
  const uint64_t back = p.last_tick - *tick;
  if (back >= kPingTicks || ((p.unanswered >> back) & 1) == 0) return std::nullopt;
  p.unanswered &= ~(uint64_t{1} << back);
  return (t - sent) / 1000;
}

}  // namespace nimbulink::edge
