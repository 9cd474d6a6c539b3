#include "edge/destinations.hpp"

#include <utility>

namespace nimbulink::edge {

Destinations::Destinations(Mode mode) : mode_(mode) {
  // Room for a destination per possible peer plus the broker: the data path
  // never grows it.
  addrs_.reserve(256);
}

Destinations::List Destinations::of(const Peers& peers, uint64_t peers_version,
                                    const std::optional<util::SockAddr>& broker,
                                    uint64_t link_version) {
  const std::pair<uint64_t, uint64_t> versions{peers_version, link_version};
  if (built_for_ != versions) {
    build(peers, broker);
    built_for_ = versions;
  }
  return {addrs_, direct_};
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
}

}  // namespace nimbulink::edge
