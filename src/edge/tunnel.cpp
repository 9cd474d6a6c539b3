/*
 * Owns the sending side of the tunnel socket: it seals each packet, sends it through the Io's
 * sender and counts what fails. open_socket must succeed before the port and normal time-to-live
 * describe a real socket. Pings take their stamp from the ledger, and punch and sweep reuse ping
 * while they lower the socket's shared time-to-live, so both put it back before later sends.
 */
#include "edge/tunnel.hpp"

#include <algorithm>

#include "proto/messages.hpp"

namespace nimbulink::edge {

using util::cat;

Tunnel::Tunnel(const Config& cfg, const proto::Auth& auth, Io& io, util::Log& log,
               Statistics& stats, util::Instant now, uint64_t wall)
    : cfg_(&cfg),
      io_(&io),
      out_(&io.tunnel_out()),
      log_(&log),
      stats_(&stats),
      sealer_(auth, cfg.site, wall),
      pings_(now, cfg.ping_epoch, cfg.longest_timeout()) {}

int Tunnel::open_socket(const util::SockAddr& broker) {
  const Io::Opened socket = io_->open_tunnel(broker);
  if (socket.error != 0) return socket.error;
  // A reported 8 becomes 16, 128 stays 128, and an unknown value counts as 64.
  normal_ttl_ = socket.ttl ? std::max(*socket.ttl, 16) : 64;
  port_ = socket.port;
  open_ = true;
  return 0;
}

bool Tunnel::is_own_socket(const util::SockAddr& a) const {
  const bool own_port = cfg_->capture.contains(a.port) || a.port == cfg_->inject_bind.port ||
                        (port_ != 0 && a.port == port_);
  // The port test comes first, so the host's addresses are consulted only on a match; port_ 0
  // means unknown and matches nothing.
  return own_port && io_->is_own_address(a);
}

void Tunnel::send_copies(std::span<uint8_t> buf, uint16_t port, std::size_t n,
                         const Destinations::List& dests, util::Instant now) {
  // Sealed once, so all copies are the same bytes under one sequence number and a receiver's
  // replay window accepts just the first.
  const std::span<const uint8_t> packet = sealer_.data(buf, port, n);
  EdgeStats& s = stats_->counters();
  for (std::size_t i = 0; i < dests.addrs.size(); ++i) {
    const util::SendAddr& to = dests.addrs[i];
    // Direct addresses lead the list: with 3 addresses, direct = 2 and dup = 2, four sends count
    // as direct and two as relay.
    const bool direct = i < dests.direct;
    for (uint32_t copy = 0; copy < cfg_->dup; ++copy) {
      const int err = out_->send(packet, to);
      if (err == 0) {
        (direct ? s.tx_direct : s.tx_relay) += 1;
        continue;
      }
      failed(now, true, [&] { return cat(" send to ", to.addr, ": ", util::err_text(err)); });
    }
  }
}

void Tunnel::ping(uint8_t site, const util::SockAddr& to) {
  const int err = out_->send(sealer_.ping(proto::Ping{pings_.stamp(site, to)}), util::SendAddr(to));
  if (err == 0) return;
  if (site == 0) {
    return failed(now_, true, [&] { return cat(" ping broker: ", util::err_text(err)); });
  }
  failed(now_, false, [&] { return cat(" ping site ", site, " ", to, ": ", util::err_text(err)); });
}

void Tunnel::pong(const util::SockAddr& to, uint64_t echo, util::Instant now) {
  const int err = out_->send(sealer_.pong(proto::PeerPong{echo}), util::SendAddr(to));
  if (err == 0) return;
  failed(now, false, [&] { return cat(" pong to ", to, ": ", util::err_text(err)); });
}

void Tunnel::punch(uint8_t site, const util::SockAddr& to, int max_ttl) {
  for (int ttl = kFirstPunchTtl; ttl <= max_ttl; ++ttl) {
    // A step whose time-to-live cannot be set is skipped, as its PING would leave with the
    // previous one. A max_ttl of 5 gives at most four PINGs, at 2, 3, 4 and 5.
    if (io_->set_tunnel_ttl(ttl) != 0) continue;
    ping(site, to);
  }
  io_->set_tunnel_ttl(normal_ttl_);
}

void Tunnel::sweep(std::span<const Target> to) {
  // Without the short time-to-live nothing is sent, since these PINGs would travel past the
  // router.
  if (to.empty() || io_->set_tunnel_ttl(kSweepTtl) != 0) return;
  for (const Target& t : to) ping(t.site, t.to);
  io_->set_tunnel_ttl(normal_ttl_);
}

}  // namespace nimbulink::edge
