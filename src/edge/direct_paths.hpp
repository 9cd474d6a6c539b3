// The edge's other sites and the direct paths to them: the peer records, who
// the broker lists and where, the PINGs and PONGs between peers, the punch
// schedule, and the paths' ups and downs.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edge/config.hpp"
#include "edge/destinations.hpp"
#include "edge/peers.hpp"
#include "edge/tunnel.hpp"
#include "proto/messages.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/stalls.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class DirectPaths {
 public:
  // The paths are kept in `peers`; their PINGs go out through `tunnel`.
  DirectPaths(const Config& cfg, Peers& peers, Tunnel& tunnel, util::Log& log);

  const Peers& peers() const { return peers_; }
  bool any_direct_up() const { return peers_.any_direct_up(); }
  // Where the copies of a captured datagram go, with the broker at `broker`
  // (whose version moves with it).
  Destinations::List copies_to(const std::optional<util::SockAddr>& broker,
                               uint64_t broker_version) {
    return destinations_.of(peers_, broker, {version_, broker_version});
  }

  // A peer's PING: answered at once, and its source pinged from now on.
  void on_ping(uint8_t site, const proto::Ping& ping, const util::SockAddr& src, util::Instant now);
  // A peer's PONG brings the path up via its source, or moves it there.
  void on_pong(uint8_t site, const util::SockAddr& src, uint64_t rtt_us, util::Instant now);
  // Another authenticated packet of `site` while the tunnel socket drops: from
  // the address of its direct path, the path counts as answering (the round
  // trip stays). From anywhere else it changes nothing.
  void keep_alive(uint8_t site, const util::SockAddr& src, util::Instant now);

  // A broker PONG's online list and endpoint records. The tunnel socket
  // reaches only addresses of the family of the `broker`'s address; others
  // are ignored, and so are endpoints no peer can have.
  void apply_listing(proto::BrokerPong& pong, const util::SockAddr& broker, util::Instant now);
  // The broker is lost: no site counts as online. Returns the sites whose
  // direct paths keep running, in ascending order.
  std::vector<uint8_t> broker_lost();

  // This tick's PINGs: keep-alives to every direct address and PING source,
  // and the punch schedule towards the public endpoints.
  void ping(util::Instant now, uint64_t wall);
  // End of the tick: paths whose PONGs stopped go down.
  void check(util::Instant now);
  // The edge did not run for a while: the peers' silence then is not counted.
  void excuse(const util::Stall& stall);

  // The peers' state lines that the limit held back, once their time has
  // come; and when the first of them is due.
  void flush_lines(util::Instant now);
  std::optional<util::Instant> lines_due() const;

 private:
  void sweep();
  void changed();
  void set_online(Peer& p, bool online, util::Instant now);
  // The state lines of a change of `p`: its path, its listing, its endpoint.
  void say_path(Peer& p, util::Instant now);
  void say_online(Peer& p, util::Instant now);
  void say_endpoint(Peer& p, util::Instant now);
  // Notes that a line of `p` may have been held back.
  void note_held(const Peer& p);
  // The lines that tell a peer's state as it stands.
  util::Said path_said(const Peer& p) const;
  static util::Said online_said(const Peer& p);
  static util::Said endpoint_said(const Peer& p);

  const Config* cfg_;
  Peers& peers_;  // Edge's, shared with the tunnel
  Tunnel* tunnel_;
  util::Log* log_;

  uint64_t version_ = 0;         // moves whenever a peer's `online` or `direct` does
  std::bitset<256> held_lines_;  // the sites whose limiters hold a line back
  Destinations destinations_;
  std::vector<util::SockAddr> targets_;  // the ping targets of one peer in a tick
  std::vector<Tunnel::Target> swept_;    // the endpoints swept at a window's opening
  uint64_t swept_cycle_ = UINT64_MAX;    // the punch cycle of the last sweep
};

}  // namespace nimbulink::edge
