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
// path; no address twice. The list is rebuilt only after `stale`, which the owner calls for
// every change of a path or of the broker's address.
class Destinations {
 public:
  explicit Destinations(Mode mode);

  struct List {
    std::span<const util::SendAddr> addrs;
    std::size_t direct = 0;  // the first `direct` are direct paths
  };
  List of(const Peers& peers, const std::optional<util::SockAddr>& broker) {
    if (!built_) build(peers, broker);
    return {addrs_, direct_};
  }
  void stale() { built_ = false; }

 private:
  void build(const Peers& peers, const std::optional<util::SockAddr>& broker);
  bool listed(const util::SockAddr& a) const;

  Mode mode_;
  std::vector<util::SendAddr> addrs_;
  std::size_t direct_ = 0;
  bool built_ = false;
};

}  // namespace nimbulink::edge
