// What the edge core asks of the outside world: the loop's sockets and its
// lookups, or a recorder in tests. Sends return 0 or an errno.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/addr.hpp"

namespace nimbulink::edge {

class Io {
 public:
  virtual ~Io() = default;

  virtual int send_tunnel(std::span<const uint8_t> packet, const util::SockAddr& to) = 0;
  // The same send to an address already in the system's form; the copies of
  // captured datagrams go this way. A recorder may keep the default.
  virtual int send_tunnel_ready(std::span<const uint8_t> packet, const util::SendAddr& to) {
    return send_tunnel(packet, to.addr);
  }
  virtual int send_inject(std::span<const uint8_t> datagram, const util::SockAddr& to) = 0;
  // IPv4 time-to-live of the tunnel socket.
  virtual int set_tunnel_ttl(int ttl) = 0;

  // Opens a tunnel socket for the family of `broker` (bound to its any-address,
  // port 0) and puts it in place of the old one, which is closed. On failure the
  // old socket stays. `ttl` is the new socket's time-to-live, if readable.
  struct Opened {
    int error = 0;
    std::optional<int> ttl;
  };
  virtual Opened open_tunnel(const util::SockAddr& broker) = 0;

  // Starts a background lookup of the broker, unless one is still running:
  // false then, and nothing starts. A lookup's end comes back through
  // Edge::on_lookup_result (or, when the lookup dies, not at all, and the next
  // one may start).
  virtual bool start_lookup() = 0;
};

}  // namespace nimbulink::edge
