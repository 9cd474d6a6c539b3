// What the edge core asks of the outside world: the loop's sockets and its
// lookups, or a recorder in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "util/addr.hpp"
#include "util/send.hpp"

namespace nimbulink::edge {

class Io {
 public:
  virtual ~Io() = default;

  // The sends on the tunnel socket (whichever is open) and on the inject
  // socket; the core asks for them once and keeps them.
  virtual util::Sender& tunnel_out() = 0;
  virtual util::Sender& inject_out() = 0;
  // IPv4 time-to-live of the tunnel socket: 0 or the errno.
  virtual int set_tunnel_ttl(int ttl) = 0;

  // Opens a tunnel socket for the family of `broker` (bound to its any-address,
  // port 0) and puts it in place of the old one, which is closed. On failure the
  // old socket stays. `ttl` is the new socket's time-to-live, if readable.
  struct Opened {
    int error = 0;
    std::optional<int> ttl;
    uint16_t port = 0;  // the port it is bound to, if known
  };
  virtual Opened open_tunnel(const util::SockAddr& broker) = 0;
  // Whether `a` is one of this host's addresses (any port).
  virtual bool is_own_address(const util::SockAddr& a) = 0;

  // Starts a background lookup of the broker, unless one is still running:
  // false then, and nothing starts. A lookup's end comes back through
  // Edge::on_lookup_result (or, when the lookup dies, not at all, and the next
  // one may start).
  virtual bool start_lookup() = 0;
};

}  // namespace nimbulink::edge
