// The edge's state machine. It never calls the system: the loop hands it
// datagrams, lookup results and the clocks, and it acts through `Io`.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "edge/config.hpp"
#include "edge/lookup.hpp"
#include "edge/peers.hpp"
#include "proto/auth.hpp"
#include "proto/messages.hpp"
#include "proto/replay.hpp"
#include "proto/wire.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

// What the edge asks of the outside world. Sends return 0 or an errno.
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

  // Starts a background lookup of the broker; its end comes back through
  // Edge::on_lookup_result or Edge::on_lookup_gone.
  virtual void start_lookup() = 0;
};

class Edge {
 public:
  // Poller token of the tunnel socket, above every capture token.
  static constexpr uint64_t kTunnelToken = uint64_t{1} << 30;

  // `ports` are the bound capture ports in token order. Starts the first lookup.
  Edge(Config config, proto::Auth auth, std::vector<uint16_t> ports, Io& io, util::Log& log,
       util::Instant now, uint64_t wall);

  // Main loop: how long the poll may wait.
  int poll_timeout_ms(util::Instant now) const;

  // Capture path: datagrams are received into `capture_buffer(slot)` (behind
  // the header space, so that they are sealed in place) and handed over with
  // their length and source. The loop may fill all slots in one call.
  std::span<uint8_t> capture_buffer(std::size_t slot = 0) {
    return {cap_buf_.data() + slot * proto::kRecvSlotStride + proto::kHeaderLen,
            proto::kMaxDataPayload};
  }
  void on_captured(uint32_t token, std::size_t n, const util::SockAddr& src, util::Instant now,
                   std::size_t slot = 0);
  // A failed receive; reported at most once per 5 s. How many a drain takes
  // is the loop's business.
  void on_capture_error(uint32_t token, int err, util::Instant now);

  // Tunnel receive path.
  bool has_tunnel() const { return has_tunnel_; }
  std::span<uint8_t> tunnel_buffer(std::size_t slot = 0) {
    return {tun_buf_.data() + slot * proto::kRecvSlotStride, proto::kRecvBufLen};
  }
  void on_tunnel_datagram(std::size_t n, const util::SockAddr& src, util::Instant now,
                          uint64_t wall, std::size_t slot = 0);

  // Broker lookups.
  bool lookup_pending() const { return lookup_pending_; }
  void on_lookup_result(const LookupResult& result, util::Instant now);
  void on_lookup_gone() { lookup_pending_ = false; }

  // The tick (when due) and then the statistics step.
  void on_timers(util::Instant now, uint64_t wall);

  // Read access for the loop and for tests.
  const Config& config() const { return cfg_; }
  const Peers& peers() const { return peers_; }
  // Whoever may change a record may change where the copies go.
  Peers& peers() {
    dests_stale_ = true;
    return peers_;
  }
  const EdgeStats& stats() const { return stats_; }
  const std::optional<util::SockAddr>& broker_addr() const { return broker_addr_; }
  bool connected() const { return connected_; }
  util::Instant next_tick() const { return next_tick_; }
  uint64_t seq() const { return seq_; }
  int normal_ttl() const { return normal_ttl_; }

  // The service manager's status text: the state of the broker link and the
  // peer counts. It changes only when `status_changes()` moves, or, while the
  // edge waits for the broker's first answer, at `status_refresh(now)`; the
  // loop builds it only then.
  std::string status_text(util::Instant now) const;
  uint64_t status_changes() const { return status_changes_; }
  std::optional<util::Instant> status_refresh(util::Instant now) const;

 private:
  // Capture path.
  // The destinations of a captured datagram, rebuilt only after something
  // they depend on changed: a peer's `online`, `direct_up` or `direct`, or
  // the broker address.
  const std::vector<util::SendAddr>& copy_dests();
  void build_dests();
  void send_copies(std::span<const uint8_t> packet, util::Instant now);

  // Receive path.
  bool screen(uint8_t site, uint64_t seq, util::Instant now, uint64_t wall);
  void on_data(const proto::PacketHeader& h, std::span<const uint8_t> payload,
               const util::SockAddr& src, util::Instant now, uint64_t wall);

  // Broker link.
  void take_address(const util::SockAddr& a, util::Instant now);
  void take_broker(const util::SockAddr& a, bool moved);
  void start_lookup(util::Instant now);
  void ping_broker(util::Instant now);
  void check_broker(util::Instant now, uint64_t wall);
  void broker_lost(uint64_t wall);
  void on_broker_pong(proto::BrokerPong& pong, util::Instant now);
  uint64_t since_start_ns(util::Instant now) const { return util::nanos(now - started_); }

  // Direct paths.
  void on_peer_ping(uint8_t site, const proto::Ping& ping, const util::SockAddr& src);
  void on_peer_pong(uint8_t site, const proto::PeerPong& pong, const util::SockAddr& src,
                    util::Instant now);
  void ping_peers(util::Instant now, uint64_t wall);
  void punch_burst(const util::SockAddr& endpoint);
  void send_ping(const util::SockAddr& to);
  void check_direct_paths(util::Instant now);

  // Statistics.
  void tick(util::Instant now, uint64_t wall);
  void stats_step(util::Instant now);

  void log(const std::string& message, util::Priority p = util::Priority::Info) {
    log_->line(message, p);
  }
  void status_changed() { ++status_changes_; }

  Config cfg_;
  proto::Auth auth_;
  Io* io_;
  util::Log* log_;

  std::vector<uint16_t> ports_;  // capture port per token

  // Broker link.
  std::optional<util::SockAddr> broker_addr_;
  bool has_tunnel_ = false;
  bool lookup_pending_ = false;
  util::Instant last_resolve_;
  bool connected_ = false;
  std::optional<util::Instant> last_broker_pong_;
  util::Instant next_tick_;
  util::Instant started_;
  int normal_ttl_ = 64;
  // What the status text shows beyond the fields above: why the last lookup
  // failed (empty after one that worked), when the current broker address got
  // its first PING, and the wall clock of the last loss until reconnected.
  std::string lookup_error_;
  std::optional<util::Instant> first_ping_;
  std::optional<uint64_t> lost_wall_;
  uint64_t status_changes_ = 0;

  uint64_t seq_;
  std::array<proto::Replay, 256> windows_{};  // entry 0: the broker
  Peers peers_;
  EdgeStats stats_;
  util::Instant last_stats_;

  std::vector<uint8_t> cap_buf_;  // kRecvSlots capture buffers
  std::vector<uint8_t> tun_buf_;  // kRecvSlots tunnel buffers
  std::array<uint8_t, proto::kCtlBufLen> ctl_buf_{};
  std::bitset<65536> first_cap_;
  std::bitset<65536> first_inj_;
  std::vector<util::SockAddr> dests_;  // the ping targets of one peer in a tick
  std::vector<util::SendAddr> copy_dests_;
  std::size_t direct_count_ = 0;  // the direct paths lead `copy_dests_`
  bool dests_stale_ = true;

  util::LogLimiter recv_report_;
  util::LogLimiter send_report_;
  util::LogLimiter inject_report_;
};

}  // namespace nimbulink::edge
