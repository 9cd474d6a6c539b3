// Where the copies of a captured datagram go, kept ready-made between
// datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "edge/config.hpp"
#include "edge/peers.hpp"
#include "util/addr.hpp"

namespace nimbulink::edge {

// The direct addresses of peers with a working path first (ascending site),
// then the broker when the mode wants it or some online peer has no direct
// path; no address twice. The list is kept between datagrams and built
// again when what it was built from has changed: the peers' paths (as their
// version says) or the broker's address.
class Destinations {
 public:
  explicit Destinations(Mode mode);

  struct List {
    std::span<const util::SendAddr> addrs;
    std::size_t direct = 0;  // the first `direct` are direct paths
  };
  // `paths` moves whenever a peer's direct path or its `online` does.
  List of(const Peers& peers, uint64_t paths, const std::optional<util::SockAddr>& broker) {
    if (!built_ || paths != paths_ || broker != broker_) build(peers, paths, broker);
    return {addrs_, direct_};
  }

 private:
  void build(const Peers& peers, uint64_t paths, const std::optional<util::SockAddr>& broker);
  bool listed(const util::SockAddr& a) const;

  Mode mode_;
  std::vector<util::SendAddr> addrs_;
  std::size_t direct_ = 0;
  bool built_ = false;
  uint64_t paths_ = 0;                    // built from this version of the paths
  std::optional<util::SockAddr> broker_;  // and this address of the broker
};

}  // namespace nimbulink::edge
