// The status text for the service manager: where the broker link stands and,
// when it is not up, the likeliest reason.
#include <string>

#include "edge/edge.hpp"

namespace nimbulink::edge {

using util::cat;

namespace {

// While waiting for the broker the text shows the seconds in steps of 5, so
// that it changes (and goes to the manager) only every 5 s.
constexpr uint64_t kWaitStepSecs = 5;

// "HH:MM:SS", the UTC time of day of `wall`.
std::string time_of_day(uint64_t wall) {
  return util::ts(wall).substr(0, 8);
}

}  // namespace

std::string Edge::status_text(util::Instant now) const {
  return cat(link_status(now), drops_.status(now));
}

std::string Edge::link_status(util::Instant now) const {
  const BrokerLink& l = link_;
  if (!l.has_tunnel()) {
    if (l.lookup_error().empty()) return cat("resolving broker ", cfg_.broker);
    return cat("resolving broker ", cfg_.broker, " (last attempt: ", l.lookup_error(), ")");
  }
  std::size_t direct = 0;
  std::size_t relay = 0;
  for (const Peer& p : paths_.peers()) {
    if (p.path() == Path::Direct) ++direct;
    if (p.path() == Path::Relay) ++relay;
  }
  const std::string peers = cat("peers ", direct, " direct, ", relay, " relay");
  if (l.connected()) return cat("connected to broker ", *l.addr(), ", ", peers);
  // A loss stays in the text through the new socket of the reconnect.
  if (l.lost_wall()) {
    return cat("broker ", *l.addr(), " lost since ", time_of_day(*l.lost_wall()), " UTC, ", peers);
  }
  uint64_t waited = l.first_ping() ? util::whole_seconds(*l.first_ping(), now) : 0;
  waited -= waited % kWaitStepSecs;
  return cat("waiting for the first answer from broker ", *l.addr(), " for ", waited,
             " s (check the key, the broker's port and firewalls)");
}

}  // namespace nimbulink::edge
