// Broker link: lookups, the tunnel socket, broker PINGs and loss detection.
#include <string>

#include "edge/edge.hpp"

namespace nimbulink::edge {

using util::cat;

void Edge::start_lookup(util::Instant now) {
  io_->start_lookup();
  lookup_pending_ = true;
  last_resolve_ = now;
}

void Edge::on_lookup_result(const LookupResult& result, util::Instant now) {
  lookup_pending_ = false;
  status_changed();
  if (const auto* err = std::get_if<std::string>(&result)) {
    log(cat(" resolve ", cfg_.broker, ": ", *err), util::Priority::Warning);
    lookup_error_ = *err;
    return;
  }
  lookup_error_.clear();
  take_address(std::get<util::SockAddr>(result), now);
}

void Edge::take_address(const util::SockAddr& a, util::Instant now) {
  const bool moved = broker_addr_ != a;
  // A lookup started during a silence may end after the broker has answered
  // again: the socket in use works, and a new one would change our source
  // port at the broker and at every peer.
  if (has_tunnel_ && connected_ && !moved) return;
  // Direct paths run over the tunnel socket: keep it while any is up.
  if (has_tunnel_ && peers_.any_direct_up()) {
    if (moved) log(cat(" broker resolved to ", a));
    take_broker(a, moved);
    return;
  }
  Io::Opened opened = io_->open_tunnel(a);
  if (opened.error != 0) {
    const std::string err = util::err_text(opened.error);
    log(cat(" cannot open tunnel socket to ", a, ": ", err), util::Priority::Warning);
    lookup_error_ = cat("cannot open tunnel socket: ", err);
    return;
  }
  if (moved) log(cat(" broker resolved to ", a));
  take_broker(a, moved);
  normal_ttl_ = opened.ttl ? std::max(*opened.ttl, 16) : 64;
  next_tick_ = now;  // the first PING goes out in this iteration
  has_tunnel_ = true;
}

// The waiting time the status shows counts from the first PING to an address.
void Edge::take_broker(const util::SockAddr& a, bool moved) {
  broker_addr_ = a;
  dests_stale_ = true;
  if (moved) first_ping_.reset();
  status_changed();
}

void Edge::ping_broker(util::Instant now) {
  if (!first_ping_) {
    first_ping_ = now;
    status_changed();
  }
  seq_ += 1;
  std::size_t len =
      auth_.seal(ctl_buf_, proto::kind::kPing, cfg_.site, seq_, 0, proto::kTimestampLen);
  int err = io_->send_tunnel({ctl_buf_.data(), len}, *broker_addr_);
  if (err == 0) return;
  stats_.tx_err += 1;
  if (auto held = send_report_.occur(now)) {
    log(cat(" ping broker: ", util::err_text(err), " (+", *held, " suppressed)"),
        util::Priority::Warning);
  }
}

// End of the tick: loss detection, then a new lookup unless the broker
// answered within `dead_after` or one was started that recently.
void Edge::check_broker(util::Instant now, uint64_t wall) {
  if (last_broker_pong_ && now - *last_broker_pong_ < cfg_.dead_after) return;
  if (connected_) broker_lost(wall);
  if (lookup_pending_) return;
  if (has_tunnel_ && now - last_resolve_ < cfg_.dead_after) return;
  start_lookup(now);
}

void Edge::broker_lost(uint64_t wall) {
  std::string direct;
  for (Peer& p : peers_) {
    p.online = false;
    if (p.direct_up) direct += cat(direct.empty() ? "" : ", ", p.site);
  }
  std::string head = cat(" LOST broker (no pong for ", cfg_.dead_after_ms(), " ms) \u2013 ");
  log(direct.empty() ? cat(head, "will reconnect")
                     : cat(head, "direct path(s) to [", direct, "] keep running"),
      util::Priority::Warning);
  connected_ = false;
  dests_stale_ = true;
  lost_wall_ = wall;
  status_changed();
}

}  // namespace nimbulink::edge
