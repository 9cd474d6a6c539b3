#include "edge/broker_link.hpp"

#include <string>
#include <utility>
#include <variant>

#include "proto/messages.hpp"

namespace nimbulink::edge {

using util::cat;

BrokerLink::BrokerLink(const Config& cfg, Tunnel& tunnel, Io& io, util::Log& log, util::Instant now)
    : cfg_(&cfg), tunnel_(&tunnel), io_(&io), log_(&log), last_lookup_(now) {
  start_lookup(now);
}

void BrokerLink::start_lookup(util::Instant now) {
  if (io_->start_lookup()) last_lookup_ = now;
}

bool BrokerLink::on_lookup_result(const LookupResult& result, bool direct_paths_up) {
  if (const auto* err = std::get_if<std::string>(&result)) {
    log_->line(cat(" resolve ", cfg_->broker, ": ", *err), util::Priority::Warning);
    set_lookup_error(*err);
    return false;
  }
  set_lookup_error({});
  return take_address(std::get<util::SockAddr>(result), direct_paths_up);
}

void BrokerLink::set_lookup_error(std::string err) {
  lookup_error_ = std::move(err);
}

bool BrokerLink::take_address(const util::SockAddr& a, bool direct_paths_up) {
  const bool moved = addr_ != a;
  // A lookup started during a silence may end after the broker has answered
  // again: the socket in use works, and a new one would change our source
  // port at the broker and at every peer.
  if (has_tunnel() && connected() && !moved) return false;
  // Direct paths run over the tunnel socket: keep it while any is up.
  if (has_tunnel() && direct_paths_up) {
    if (moved) log_->line(cat(" broker resolved to ", a));
    take(a, moved);
    return false;
  }
  if (const int error = tunnel_->open_socket(a); error != 0) {
    const std::string err = util::err_text(error);
    log_->line(cat(" cannot open tunnel socket to ", a, ": ", err), util::Priority::Warning);
    set_lookup_error(cat("cannot open tunnel socket: ", err));
    return false;
  }
  if (moved) log_->line(cat(" broker resolved to ", a));
  take(a, moved);
  return true;
}

// The waiting time the status shows counts from the first PING to an address.
void BrokerLink::take(const util::SockAddr& a, bool moved) {
  addr_ = a;
  if (!moved) return;
  ++addr_version_;
  first_ping_.reset();
}

void BrokerLink::ping(util::Instant now) {
  if (!first_ping_) first_ping_ = now;
  tunnel_->ping(0, *addr());
}

void BrokerLink::on_pong(uint64_t rtt_us, util::Instant now) {
  if (!connected()) {
    log_->line(cat(" CONNECTED to broker ", *addr(), " (rtt ", util::one_decimal(rtt_us / 1000.0),
                   " ms)"));
    connected_ = true;
    lost_wall_.reset();
  }
  last_pong_ = now;
}

void BrokerLink::keep_alive(util::Instant now) {
  if (connected()) last_pong_ = now;
}

bool BrokerLink::check(util::Instant now, uint64_t wall) {
  if (last_pong_ && now - *last_pong_ < cfg_->dead_after) return false;
  const bool lost = connected();
  if (lost) {
    connected_ = false;
    lost_wall_ = wall;
  }
  if (!has_tunnel() || now - last_lookup_ >= cfg_->dead_after) start_lookup(now);
  return lost;
}

}  // namespace nimbulink::edge
