// The core's side of the tunnel socket and everything that goes out on it:
// whether the socket is open and its normal time-to-live, the key and the
// sequence number, the copies of captured datagrams, and the PINGs and PONGs
// of the broker link and the direct paths, with the ledger of the PINGs that
// their PONGs must answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "edge/config.hpp"
#include "edge/destinations.hpp"
#include "edge/io.hpp"
#include "edge/ping_ledger.hpp"
#include "edge/sealer.hpp"
#include "edge/stats.hpp"
#include "proto/auth.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class Tunnel {
 public:
  // The lowest time-to-live of a punch burst: 1 would not leave our own host's router.
  static constexpr int kFirstPunchTtl = 2;
  // The time-to-live of a sweep: it ends at our own host's router.
  static constexpr int kSweepTtl = 1;

  // The sends and their failures are counted in `stats`. The PINGs' stamps
  // count from `now`.
  Tunnel(const Config& cfg, const proto::Auth& auth, Io& io, util::Log& log, Statistics& stats,
         util::Instant now, uint64_t wall);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // A new socket for the family of `broker`, in place of the old one: 0, or
  // the errno of a failure, and the old socket stays.
  int open_socket(const util::SockAddr& broker);
  bool is_open() const { return open_; }
  // Where this edge's own sockets listen: its capture ports, its inject and
  // its tunnel socket's ports, at one of the host's addresses. A PING there
  // would come back to the edge, to a capture port as DATA for every site.
  bool is_own_socket(const util::SockAddr& a) const;
  // The socket's time-to-live, which punching returns to.
  int normal_ttl() const { return normal_ttl_; }

  // The header of an authentic packet, or nothing.
  std::optional<proto::PacketHeader> authenticate(std::span<const uint8_t> packet) const {
    return sealer_.authenticate(packet);
  }
  uint64_t seq() const { return sealer_.seq(); }

  // DATA captured on `port`: the `n` bytes at proto::capture_room(buf),
  // sealed in place and sent `dup` times to each of `to`.
  void send_copies(std::span<uint8_t> buf, uint16_t port, std::size_t n,
                   const Destinations::List& to, util::Instant now);

  // Every send below that fails is counted and reported here, with the
  // copies' failures: at most one line per 5 s. The next tick tries again.

  // A new tick at `now`: its PINGs carry its time.
  void tick(util::Instant now) {
    now_ = now;
    pings_.tick(now);
  }
  // This tick's PING to `to` of `site` (0: the broker).
  void ping(uint8_t site, const util::SockAddr& to);
  // A peer's PONG echoing `echo`; a lost one is asked for again by the peer's
  // next PING.
  void pong(const util::SockAddr& to, uint64_t echo, util::Instant now);
  // A burst of PINGs to `to` of `site` with the time-to-live rising from
  // kFirstPunchTtl to `max_ttl`, then the normal time-to-live again.
  void punch(uint8_t site, const util::SockAddr& to, int max_ttl);
  // A PING to each of `to` that ends at our own host's router: each meets the
  // router's entry for its flow without opening one (see DirectPaths::ping).
  // Then the normal time-to-live again.
  struct Target {
    uint8_t site;
    util::SockAddr to;
  };
  void sweep(std::span<const Target> to);
  // A PONG of `site` (0: the broker) from `src`, echoing `echo`: its round
  // trip in microseconds if it is the first answer to one of this edge's
  // recent PINGs to exactly there (PingLedger).
  std::optional<uint64_t> answer(uint8_t site, const util::SockAddr& src, uint64_t echo,
                                 util::Instant now) {
    return pings_.answer(site, src, echo, now);
  }

 private:
  // DATA copies and broker PINGs count in tx_err, a peer's PINGs and PONGs as
  // `unsent`.
  template <typename Text>
  void failed(util::Instant now, bool counts_as_tx, Text text) {
    if (counts_as_tx) {
      stats_->counters().tx_err += 1;
    } else {
      stats_->refusals().add(Refusal::Unsent);
    }
    log_->limited(send_report_, now, text);
  }
  const Config* cfg_;
  Io* io_;
  util::Sender* out_;
  util::Log* log_;
  Statistics* stats_;

  Sealer sealer_;
  PingLedger pings_;
  bool open_ = false;
  uint16_t port_ = 0;  // the socket's, if known
  int normal_ttl_ = 64;
  util::Instant now_{};  // the current tick's
  util::LogLimiter send_report_;
};

}  // namespace nimbulink::edge
