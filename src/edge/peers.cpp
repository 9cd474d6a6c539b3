#include "edge/peers.hpp"

#include <algorithm>

namespace nimbulink::edge {

namespace {

bool before(const Peer& p, uint8_t site) {
  return p.site < site;
}

}  // namespace

const Peer* Peers::find(uint8_t site) const {
  auto it = std::lower_bound(list_.begin(), list_.end(), site, before);
  return it != list_.end() && it->site == site ? &*it : nullptr;
}

Peer& Peers::peer(uint8_t site) {
  // Gives the first record not below the site, which is also where a new one must go to keep the
  // order.
  auto at = std::lower_bound(list_.begin(), list_.end(), site, before);
  if (at != list_.end() && at->site == site) return *at;
  Peer fresh;
  fresh.site = site;
  return *list_.insert(at, fresh);
}

bool Peers::any_direct_up() const {
  return std::any_of(list_.begin(), list_.end(), [](const Peer& p) { return p.direct_up(); });
}

}  // namespace nimbulink::edge
