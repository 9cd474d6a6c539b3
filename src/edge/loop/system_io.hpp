// The sockets behind the edge core's `Io`: the tunnel socket (replaced on
// lookups) and the inject socket, and the lookup in flight, if any.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "edge/config.hpp"
#include "edge/io.hpp"
#include "edge/loop/resolve.hpp"
#include "util/sys/poller.hpp"
#include "util/sys/socket.hpp"

namespace nimbulink::edge {

// Poller token of the tunnel socket, above every capture token.
inline constexpr uint64_t kTunnelToken = uint64_t{1} << 30;

class SystemIo final : public Io {
 public:
  SystemIo(util::Registry& poller, util::Fd inject, const Config& cfg)
      : poller_(poller),
        inject_(std::move(inject)),
        broker_(cfg.broker),
        prefer_ipv6_(cfg.prefer_ipv6) {}

  util::Sender& tunnel_out() override { return tunnel_out_; }
  util::Sender& inject_out() override { return inject_out_; }
  int set_tunnel_ttl(int ttl) override { return util::set_ttl(tunnel_.get(), ttl); }

  // A socket that cannot be registered with the poller is a socket that could
  // not be opened: the old one stays, and the next lookup tries again.
  Opened open_tunnel(const util::SockAddr& broker) override;
  bool is_own_address(const util::SockAddr& a) override;

  bool start_lookup() override {
    if (lookup_) return false;
    lookup_.emplace(resolve(broker_, prefer_ipv6_));
    return true;
  }

  int tunnel_fd() const { return tunnel_.get(); }
  // The kernel's drop count on the tunnel socket as last seen.
  uint32_t& tunnel_drops_seen() { return tunnel_drops_seen_; }
  bool& tunnel_read_since_check() { return tunnel_read_since_check_; }
  std::optional<Lookup>& lookup() { return lookup_; }

 private:
  util::Registry& poller_;
  util::Fd inject_;
  util::Fd tunnel_;
  util::SocketSender inject_out_{inject_};
  util::SocketSender tunnel_out_{tunnel_};
  std::string broker_;
  bool prefer_ipv6_;
  std::optional<Lookup> lookup_;
  uint32_t tunnel_drops_seen_ = 0;
  bool tunnel_read_since_check_ = false;
};

}  // namespace nimbulink::edge
