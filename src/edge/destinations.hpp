// Where the copies of a captured datagram go, kept ready-made between
// datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "edge/config.hpp"
#include "edge/peers.hpp"
#include "util/addr.hpp"

namespace nimbulink::edge {

// The direct addresses of peers with a working path first (ascending site),
// then the broker when the mode wants it or some online peer has no direct
// path. The list is rebuilt only when the peers or the broker link it was
// built from have changed, as their versions tell.
class Destinations {
 public:
  explicit Destinations(Mode mode);

  struct List {
    std::span<const util::SendAddr> addrs;
    std::size_t direct = 0;  // the first `direct` are direct paths
  };
  List of(const Peers& peers, uint64_t peers_version, const std::optional<util::SockAddr>& broker,
          uint64_t link_version);

 private:
  void build(const Peers& peers, const std::optional<util::SockAddr>& broker);

  Mode mode_;
  std::vector<util::SendAddr> addrs_;
  std::size_t direct_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> built_for_;  // peers and link versions
};

}  // namespace nimbulink::edge
