#include "edge/sent_pings.hpp"

namespace nimbulink::edge {

uint64_t PingTicks::add(uint64_t timestamp) {
  ++count_;
  stamps_[count_ % kPingTicks] = timestamp;
  return count_;
}

std::optional<uint64_t> PingTicks::find(uint64_t timestamp) const {
  for (uint64_t back = 0; back < kPingTicks && back < count_; ++back) {
    const uint64_t tick = count_ - back;
    if (stamps_[tick % kPingTicks] == timestamp) return tick;
  }
  return std::nullopt;
}

void PingsTo::sent(const util::SockAddr& to, uint64_t tick) {
  if (to_ != to) {
    to_ = to;
    ticks_ = 0;
  } else if (tick > last_tick_) {
    const uint64_t shift = tick - last_tick_;
    ticks_ = shift >= kPingTicks ? 0 : ticks_ << shift;
  }
  last_tick_ = tick;
  ticks_ |= 1;
}

bool PingsTo::sent_to(const util::SockAddr& to, uint64_t tick) const {
  if (to_ != to || tick > last_tick_) return false;
  const uint64_t back = last_tick_ - tick;
  return back < kPingTicks && ((ticks_ >> back) & 1) != 0;
}

void PeerPings::sent(const util::SockAddr& to, uint64_t tick) {
  PingsTo* slot = &to_[0];
  for (PingsTo& r : to_) {
    if (r.to() == to) {
      slot = &r;
      break;
    }
    if (r.last_tick() < slot->last_tick()) slot = &r;
  }
  slot->sent(to, tick);
}

bool PeerPings::sent_to(const util::SockAddr& to, uint64_t tick) const {
  for (const PingsTo& r : to_) {
    if (r.sent_to(to, tick)) return true;
  }
  return false;
}

}  // namespace nimbulink::edge
