#include "edge/destinations.hpp"

#include <algorithm>

namespace nimbulink::edge {

Destinations::Destinations(Mode mode) : mode_(mode) {
  // Room for a destination per possible peer plus the broker: the data path
  // never grows it.
  addrs_.reserve(256);
}

// One address gets one set of copies, however many peers name it: a key
// holder who points many direct paths at one address must not multiply what
// it gets.
bool Destinations::listed(const util::SockAddr& a) const {
  return std::any_of(addrs_.begin(), addrs_.end(),
                     [&](const util::SendAddr& d) { return d.addr == a; });
}

void Destinations::build(const Peers& peers, const std::optional<util::SockAddr>& broker,
                         Versions versions) {
  built_ = true;
  built_from_ = versions;
  addrs_.clear();
  direct_ = 0;
  bool relay = mode_ != Mode::P2p;
  if (mode_ != Mode::Relay) {
    for (const Peer& p : peers) {
      if (p.path() == Path::Direct) {
        if (listed(*p.direct)) continue;
        addrs_.emplace_back(*p.direct);
        direct_ += 1;
      } else if (p.path() == Path::Relay) {
        relay = true;
      }
    }
  }
  if (direct_ == 0) relay = true;
  if (relay && broker && !listed(*broker)) addrs_.emplace_back(*broker);
}

}  // namespace nimbulink::edge
