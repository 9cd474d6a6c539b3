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
// again when what it was built from has changed: the peers' paths or the
// broker's address, as their versions say.
class Destinations {
 public:
  explicit Destinations(Mode mode);

  struct List {
    std::span<const util::SendAddr> addrs;
    std::size_t direct = 0;  // the first `direct` are direct paths
  };
  // Versions: `paths` moves whenever a peer's direct path or its `online`
  // does, `broker` whenever the broker's address does.
  struct Versions {
    uint64_t paths = 0;
    uint64_t broker = 0;
    bool operator==(const Versions&) const = default;
  };
  List of(const Peers& peers, const std::optional<util::SockAddr>& broker, Versions versions) {
    if (!built_ || versions != built_from_) build(peers, broker, versions);
    return {addrs_, direct_};
  }

 private:
  void build(const Peers& peers, const std::optional<util::SockAddr>& broker, Versions versions);
  bool listed(const util::SockAddr& a) const;

  Mode mode_;
  std::vector<util::SendAddr> addrs_;
  std::size_t direct_ = 0;
  bool built_ = false;
  Versions built_from_;
};

}  // namespace nimbulink::edge
