// Tunnel receive path: authenticate, screen per sender, dispatch, inject.
#include "edge/edge.hpp"
#include "proto/messages.hpp"

namespace nimbulink::edge {

using util::cat;

// One replay window per sending site (0: the broker), shared by every path a
// packet may take, so only the first copy gets through.
bool Edge::screen(uint8_t site, uint64_t seq, util::Instant now, uint64_t wall) {
  if (proto::accepted(windows_[site].check(seq, now, util::wall_ns_at_least_1(wall)))) return true;
  stats_.replay_dup += 1;
  return false;
}

void Edge::on_tunnel_datagram(std::size_t n, const util::SockAddr& raw_src, util::Instant now,
                              uint64_t wall, std::size_t slot) {
  const std::span<const uint8_t> packet = tunnel_buffer(slot).first(n);
  auto h = auth_.open(packet);
  if (!h) {
    stats_.bad_auth += 1;
    return;
  }
  const util::SockAddr src = raw_src.unmapped();
  const std::span<const uint8_t> payload = proto::payload_of(packet);
  const bool own = h->site == cfg_.site;
  const bool relay_only = cfg_.mode == Mode::Relay;

  switch (h->kind) {
    case proto::kind::kData:
      on_data(*h, payload, src, now, wall);
      return;
    case proto::kind::kPing:
      if (h->site == 0 || own || relay_only) return;
      if (!screen(h->site, h->seq, now, wall)) return;
      if (const std::optional<proto::Ping> ping = proto::Ping::read(payload)) {
        on_peer_ping(h->site, *ping, src);
      }
      return;
    case proto::kind::kPong:
      if (h->site == 0) {
        if (!screen(0, h->seq, now, wall)) return;
        if (std::optional<proto::BrokerPong> pong = proto::BrokerPong::read(payload)) {
          on_broker_pong(*pong, now);
        }
        return;
      }
      if (own || relay_only) return;
      if (!screen(h->site, h->seq, now, wall)) return;
      if (const std::optional<proto::PeerPong> pong = proto::PeerPong::read(payload)) {
        on_peer_pong(h->site, *pong, src, now);
      }
      return;
    default:
      return;
  }
}

void Edge::on_data(const proto::PacketHeader& h, std::span<const uint8_t> payload,
                   const util::SockAddr& src, util::Instant now, uint64_t wall) {
  if (h.site == 0 || h.site == cfg_.site) return;
  // Counted by path before the window, so duplicate copies show here too.
  (broker_addr_ && src == *broker_addr_ ? stats_.rx_relay : stats_.rx_direct) += 1;
  if (!screen(h.site, h.seq, now, wall)) return;
  if (!cfg_.inject.contains(h.port)) {
    stats_.bad_port += 1;
    return;
  }
  const util::SockAddr to = util::SockAddr::v4(cfg_.bcast, h.port);
  if (int err = io_->send_inject(payload, to); err == 0) {
    stats_.injected += 1;
  } else {
    stats_.inj_err += 1;
    if (auto held = inject_report_.occur(now)) {
      log(cat(" inject to ", to, ": ", util::err_text(err), " (+", *held, " suppressed)"),
          util::Priority::Warning);
    }
  }
  if (!first_inj_[h.port]) {
    first_inj_[h.port] = true;
    log(cat(" first packet injected on port ", h.port, " (from site ", h.site, ")"));
  }
  if (cfg_.verbose) {
    log(cat(" inj port ", h.port, " from site ", h.site, " via ", src, " len ", payload.size()),
        util::Priority::Debug);
  }
}

}  // namespace nimbulink::edge
