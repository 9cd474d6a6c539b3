#include "edge/peers.hpp"

#include <algorithm>

namespace nimbulink::edge {

Peer* Peers::find(uint8_t site) {
  auto it =
      std::find_if(list_.begin(), list_.end(), [site](const Peer& p) { return p.site == site; });
  return it == list_.end() ? nullptr : &*it;
}

Peer& Peers::peer(uint8_t site) {
  if (Peer* p = find(site)) return *p;
  // Inserting at the sorted position gives the list an append and a stable
  // sort would give, without the sort's scratch buffer.
  auto at = std::upper_bound(list_.begin(), list_.end(), site,
                             [](uint8_t s, const Peer& p) { return s < p.site; });
  Peer fresh;
  fresh.site = site;
  return *list_.insert(at, fresh);
}

bool Peers::any_direct_up() const {
  return std::any_of(list_.begin(), list_.end(), [](const Peer& p) { return p.direct_up; });
}

void EdgeStats::add_rtt_sample(uint64_t us) {
  rtt_count += 1;
  rtt_sum_us += us;
  rtt_min_us = std::min(rtt_min_us, us);
  rtt_max_us = std::max(rtt_max_us, us);
}

}  // namespace nimbulink::edge
