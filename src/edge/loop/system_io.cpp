#include "edge/loop/system_io.hpp"

#include <utility>

namespace nimbulink::edge {

namespace {

constexpr uint32_t kTunnelBuffer = 4 << 20;

}  // namespace

Io::Opened SystemIo::open_tunnel(const util::SockAddr& broker) {
  util::SocketResult s =
      util::udp_socket(broker.any_of_family(), {.buffer = kTunnelBuffer, .expedite = true});
  if (s.error != 0) return {s.error, std::nullopt};
  // Both sockets carry the tunnel's token for a moment; the loop does not
  // wait in between.
  if (int err = poller_.add(s.fd.get(), kTunnelToken)) return {err, std::nullopt};
  if (tunnel_) poller_.remove(tunnel_.get());
  tunnel_ = std::move(s.fd);
  tunnel_drops_seen_ = 0;
  tunnel_read_since_check_ = false;
  const std::optional<util::SockAddr> bound = util::local_addr(tunnel_.get());
  return {0, util::get_ttl(tunnel_.get()), bound ? bound->port : uint16_t{0}};
}

bool SystemIo::is_own_address(const util::SockAddr& a) {
  return util::is_local_address(a);
}

}  // namespace nimbulink::edge
