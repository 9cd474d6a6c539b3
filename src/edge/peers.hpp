// The edge's record of each other site.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

// How the copies for a site travel: over its own direct path, through the
// broker while the broker lists the site, or not at all.
enum class Path { Offline, Relay, Direct };

struct Peer {
  std::optional<util::Instant> last_pong;  // last PONG from the site
  std::optional<util::SockAddr> endpoint;  // public endpoint, as the broker reports it
  // Where the site's PINGs come from, while they come: the PINGs this edge may
  // still send there before the next one arrives (each brings two).
  std::optional<util::SockAddr> ping_src;
  uint8_t ping_src_credit = 0;
  // The direct path while it is up: the source of the PONG that brought it up
  // (or last moved it). Empty while there is none.
  std::optional<util::SockAddr> direct;
  // The first tick that had the current `endpoint` to punch (bursts go out
  // in the windows only), since it last changed or the direct path was last
  // up: normal PINGs to it wait until the peer has had time to punch too.
  std::optional<util::Instant> punch_since;
  // The broker reported a new `endpoint` while the direct path was up, and the
  // path has not come up anew or moved since: the endpoint gets the windows'
  // low-TTL bursts while the path lasts (direct_paths.cpp says why).
  bool endpoint_moved = false;
  // The "DIRECT ... UP" and "DOWN" lines, the "ONLINE" and "OFFLINE (per
  // broker)" lines, and the "public endpoint" lines.
  util::LogLimiter path_report{util::kStateLineBurst};
  util::LogLimiter online_report{util::kStateLineBurst};
  util::LogLimiter endpoint_report{util::kStateLineBurst};
  uint64_t rtt_us = 0;
  bool online = false;  // the broker lists the site
  uint8_t site = 0;

  // A direct path counts whatever the broker lists.
  Path path() const {
    if (direct) return Path::Direct;
    return online ? Path::Relay : Path::Offline;
  }
  bool direct_up() const { return direct.has_value(); }
};

// Sorted by site, at most one record per site, never shrinking. Storage for
// every possible site is reserved up front, so adding a record never
// allocates; it does move the records behind it, so a reference is good only
// until the next `peer` call.
class Peers {
 public:
  Peers() { list_.reserve(255); }

  // The record of `site`, created first if there is none.
  Peer& peer(uint8_t site);
  const Peer* find(uint8_t site) const;
  Peer* find(uint8_t site) {
    return const_cast<Peer*>(static_cast<const Peers*>(this)->find(site));
  }

  auto begin() { return list_.begin(); }
  auto end() { return list_.end(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool any_direct_up() const;

 private:
  std::vector<Peer> list_;
};

}  // namespace nimbulink::edge
