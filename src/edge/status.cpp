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
  if (!has_tunnel_) {
    if (lookup_error_.empty()) return cat("resolving broker ", cfg_.broker);
    return cat("resolving broker ", cfg_.broker, " (last attempt: ", lookup_error_, ")");
  }
  std::size_t direct = 0;
  std::size_t relay = 0;
  for (const Peer& p : peers_) {
    if (p.direct_up) {
      ++direct;
    } else if (p.online) {
      ++relay;
    }
  }
  const std::string peers = cat("peers ", direct, " direct, ", relay, " relay");
  if (connected_) return cat("connected to broker ", *broker_addr_, ", ", peers);
  // A loss stays in the text through the new socket of the reconnect.
  if (lost_wall_) {
    return cat("broker ", *broker_addr_, " lost since ", time_of_day(*lost_wall_), " UTC, ", peers);
  }
  uint64_t waited = first_ping_ ? util::whole_seconds(*first_ping_, now) : 0;
  waited -= waited % kWaitStepSecs;
  return cat("waiting for the first answer from broker ", *broker_addr_, " for ", waited,
             " s (check the key, the broker's port and firewalls)");
}

std::optional<util::Instant> Edge::status_refresh(util::Instant now) const {
  if (!has_tunnel_ || connected_ || lost_wall_ || !first_ping_) return std::nullopt;
  const uint64_t steps = util::whole_seconds(*first_ping_, now) / kWaitStepSecs + 1;
  return *first_ping_ + std::chrono::seconds(static_cast<int64_t>(steps * kWaitStepSecs));
}

}  // namespace nimbulink::edge
