#include "edge/destinations.hpp"

namespace nimbulink::edge {

Destinations::Destinations(Mode mode) : mode_(mode) {
  // Room for a destination per possible peer plus the broker: the data path
  // never grows it.
  addrs_.reserve(256);
}

void Destinations::build(const Peers& peers, const std::optional<util::SockAddr>& broker) {
  addrs_.clear();
  direct_ = 0;
  bool relay = mode_ != Mode::P2p;
  if (mode_ != Mode::Relay) {
    for (const Peer& p : peers) {
      if (p.path() == Path::Direct) {
        addrs_.emplace_back(*p.direct);
        direct_ += 1;
      } else if (p.path() == Path::Relay) {
        relay = true;
      }
    }
  }
  if (direct_ == 0) relay = true;
  if (relay && broker) addrs_.emplace_back(*broker);
  built_ = true;
}

}  // namespace nimbulink::edge
