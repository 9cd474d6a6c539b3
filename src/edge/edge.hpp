// The edge's core: the owner of its parts, routing to them the datagrams,
// lookup results and timers that the loop hands it. It never calls the
// system: the loop owns the sockets, the buffers and the clocks, and the edge
// acts through `Io`.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "edge/broker_link.hpp"
#include "edge/capture.hpp"
#include "edge/config.hpp"
#include "edge/direct_paths.hpp"
#include "edge/inject.hpp"
#include "edge/io.hpp"
#include "edge/kernel_drops.hpp"
#include "edge/lookup.hpp"
#include "edge/peers.hpp"
#include "edge/replay_windows.hpp"
#include "edge/stats.hpp"
#include "edge/tunnel.hpp"
#include "proto/auth.hpp"
#include "proto/messages.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/stalls.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class Edge {
 public:
  // `ports` are the bound capture ports. Starts the first lookup.
  Edge(Config config, const proto::Auth& auth, std::vector<uint16_t> ports, Io& io, util::Log& log,
       util::Instant now, uint64_t wall);
  // The parts keep references to the configuration and to each other.
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // Capture path: `n` bytes from `src` on capture port `port`, received at
  // proto::capture_room(buf). They are sealed in place in `buf`, which must
  // hold the header before them and the tag behind.
  void on_captured(uint16_t port, std::span<uint8_t> buf, std::size_t n, const util::SockAddr& src,
                   util::Instant now);
  // A capture socket's receive error that the loop reports: at most one line
  // per 5 s.
  void report_capture_error(uint16_t port, int err, util::Instant now);
  // A datagram of `n` bytes on capture port `port`, longer than the
  // largest DATA payload: the kernel handed over only its head, which must
  // not pass for the whole. It is dropped, at most one line per 5 s.
  void on_oversized(uint16_t port, std::size_t n, util::Instant now);

  // What the kernel dropped on a capture socket, or on the tunnel socket,
  // since the loop last looked (once per drained batch): a limited WARNING
  // per socket, and the figure in the status text while drops go on.
  void on_capture_drops(uint16_t port, uint64_t n, util::Instant now);
  void on_tunnel_drops(uint64_t n, util::Instant now);

  // Tunnel receive path: one datagram as it arrived.
  void on_tunnel_datagram(std::span<const uint8_t> packet, const util::SockAddr& src,
                          util::Instant now, uint64_t wall);

  // The end of a lookup the edge asked for through Io::start_lookup.
  void on_lookup_result(const LookupResult& result, util::Instant now);

  // The tick (when due), the lines held back by their limits once their time
  // has come, and then the statistics step. The loop calls it by
  // `next_wake()`; a call much later than that follows a stall of the
  // process, whose time is not counted as the peers' silence.
  void on_timers(util::Instant now, uint64_t wall);
  util::Instant next_tick() const { return next_tick_; }
  // When `on_timers` must run next at the latest: the next tick, or a
  // held-back line that is due before it.
  util::Instant next_wake() const;

  // Read access for the loop and for tests.
  const Config& config() const { return cfg_; }
  const BrokerLink& link() const { return link_; }
  const DirectPaths& paths() const { return paths_; }
  const Peers& peers() const { return peers_; }
  const EdgeStats& stats() const { return stats_.counters(); }
  const util::Refusals<Refusal>& refusals() const { return stats_.refusals(); }
  const std::optional<util::SockAddr>& broker_addr() const { return link_.addr(); }
  bool has_tunnel() const { return tunnel_.is_open(); }
  bool connected() const { return link_.connected(); }
  uint64_t seq() const { return tunnel_.seq(); }
  int normal_ttl() const { return tunnel_.normal_ttl(); }

  // The service manager's status text: the state of the broker link and the
  // peer counts, and the kernel's drops while they go on.
  std::string status_text(util::Instant now) const;

 private:
  bool screen(uint8_t site, uint64_t seq, util::Instant now, uint64_t wall);
  void refuse(Refusal why);
  void on_data(const proto::PacketHeader& h, std::span<const uint8_t> payload,
               const util::SockAddr& src, util::Instant now, uint64_t wall);
  void on_broker_pong(proto::BrokerPong& pong, uint64_t rtt_us, util::Instant now);
  void keep_alive(uint8_t site, const util::SockAddr& src, util::Instant now);
  void tick(util::Instant now, uint64_t wall);
  void report_lost(const std::vector<uint8_t>& direct);
  void on_broker_pong_packet(const proto::PacketHeader& h, std::span<const uint8_t> payload,
                             const util::SockAddr& src, util::Instant now, uint64_t wall);
  void on_peer_pong_packet(const proto::PacketHeader& h, std::span<const uint8_t> payload,
                           const util::SockAddr& src, util::Instant now, uint64_t wall);
  std::string link_status(util::Instant now) const;

  Config cfg_;
  util::Log* log_;
  CapturePorts capture_;

  Statistics stats_;
  Peers peers_;
  Tunnel tunnel_;
  BrokerLink link_;
  DirectPaths paths_;
  ReplayWindows windows_;
  Injector injector_;
  util::Instant next_tick_;

  KernelDrops drops_;
  util::Stalls stalls_;
};

}  // namespace nimbulink::edge
