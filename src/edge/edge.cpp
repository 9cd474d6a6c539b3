#include "edge/edge.hpp"

#include <algorithm>

#include "proto/messages.hpp"

namespace nimbulink::edge {

using namespace std::chrono_literals;

Edge::Edge(Config config, proto::Auth auth, std::vector<uint16_t> ports, Io& io, util::Log& log,
           util::Instant now, uint64_t wall)
    : cfg_(std::move(config)),
      auth_(auth),
      io_(&io),
      log_(&log),
      ports_(std::move(ports)),
      last_resolve_(now),
      next_tick_(now),
      started_(now),
      seq_(util::wall_ns_at_least_1(wall)),
      last_stats_(now),
      cap_buf_(proto::kRecvSlots * proto::kRecvSlotStride),
      tun_buf_(proto::kRecvSlots * proto::kRecvSlotStride) {
  // Room for a destination per possible peer plus the broker: the data paths
  // never grow it.
  dests_.reserve(256);
  copy_dests_.reserve(256);
  start_lookup(now);
}

int Edge::poll_timeout_ms(util::Instant now) const {
  util::Duration left = next_tick_ - now;
  if (lookup_pending_) left = std::min<util::Duration>(left, 20ms);
  return util::ceil_ms(left);
}

void Edge::on_timers(util::Instant now, uint64_t wall) {
  if (now >= next_tick_) {
    next_tick_ = now + cfg_.ping_every;
    tick(now, wall);
  }
  stats_step(now);
}

void Edge::tick(util::Instant now, uint64_t wall) {
  if (has_tunnel_) {
    proto::Ping{since_start_ns(now)}.write(proto::payload_room(ctl_buf_));
    if (broker_addr_) ping_broker(now);
    if (cfg_.mode != Mode::Relay) ping_peers(now, wall);
  }
  check_direct_paths(now);
  check_broker(now, wall);
}

}  // namespace nimbulink::edge
