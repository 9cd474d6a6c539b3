// The edge's link to the broker: its address, when the tunnel socket is
// opened, the lookups of its name, and whether it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "edge/config.hpp"
#include "edge/io.hpp"
#include "edge/lookup.hpp"
#include "edge/tunnel.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/stalls.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class BrokerLink {
 public:
  // Starts the first lookup through `io`; the address's family decides the
  // family of the tunnel socket.
  BrokerLink(const Config& cfg, Tunnel& tunnel, Io& io, util::Log& log, util::Instant now);

  // A lookup's end. The address goes into use with a new tunnel socket, or,
  // while direct paths run over the old one, on that socket. True when a new
  // socket was opened: its first PING is due at once.
  bool on_lookup_result(const LookupResult& result, bool direct_paths_up);

  // This tick's PING to the broker.
  void ping(util::Instant now);

  // A broker PONG, with its round trip.
  void on_pong(uint64_t rtt_us, util::Instant now);
  // Another authenticated packet from the broker's address while the tunnel
  // socket drops: a connected link counts as answering (the round trip stays).
  void keep_alive(util::Instant now);
  // The edge did not run for a while: the broker's silence then is not counted.
  void excuse(const util::Stall& stall) { util::excuse(last_pong_, stall); }

  // End of the tick. A broker that has not answered for dead-ms is silent: a
  // connected one is lost at `wall` (true: the edge takes its peers offline
  // and says so), and a silent one is looked up again unless a lookup was
  // started that recently.
  bool check(util::Instant now, uint64_t wall);

  const std::optional<util::SockAddr>& addr() const { return addr_; }
  // Moves whenever the address does.
  uint64_t addr_version() const { return addr_version_; }
  // Whether `src` is the broker's address: relayed DATA and the broker's
  // PONGs come from there.
  bool is_broker(const util::SockAddr& src) const { return addr_ && src == *addr_; }
  bool has_tunnel() const { return tunnel_->is_open(); }
  bool connected() const { return connected_; }
  // What the status text shows beyond the above: why the last lookup failed
  // (empty after one that worked), when the current address got its first
  // PING, and the wall clock of the last loss until reconnected.
  const std::string& lookup_error() const { return lookup_error_; }
  const std::optional<util::Instant>& first_ping() const { return first_ping_; }
  const std::optional<uint64_t>& lost_wall() const { return lost_wall_; }

 private:
  bool take_address(const util::SockAddr& a, bool direct_paths_up);
  void take(const util::SockAddr& a, bool moved);
  void set_lookup_error(std::string err);
  void start_lookup(util::Instant now);

  const Config* cfg_;
  Tunnel* tunnel_;
  Io* io_;
  util::Log* log_;

  std::optional<util::SockAddr> addr_;  // the broker's, as last resolved
  uint64_t addr_version_ = 0;
  bool connected_ = false;
  std::string lookup_error_;
  std::optional<util::Instant> first_ping_;
  std::optional<uint64_t> lost_wall_;

  std::optional<util::Instant> last_pong_;
  util::Instant last_lookup_;
};

}  // namespace nimbulink::edge
