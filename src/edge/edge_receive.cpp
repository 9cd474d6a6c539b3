// Tunnel receive path: authenticate, screen per sender, dispatch, inject.
#include "edge/edge.hpp"

namespace nimbulink::edge {

namespace {

// Why the table of kinds and senders drops a packet.
Refusal refusal_of(uint8_t kind, proto::From from) {
  if (from == proto::From::OwnSite) return Refusal::OwnSite;
  if (kind < proto::kind::kData || kind > proto::kind::kPong) return Refusal::UnknownKind;
  return Refusal::FromBroker;
}

}  // namespace

bool Edge::screen(uint8_t site, uint64_t seq, util::Instant now, uint64_t wall) {
  if (windows_.accept(site, seq, now, wall)) return true;
  stats_.counters().replay_dup += 1;
  return false;
}

void Edge::refuse(Refusal why) {
  stats_.refusals().add(why);
}

void Edge::on_tunnel_datagram(std::span<const uint8_t> packet, const util::SockAddr& raw_src,
                              util::Instant now, uint64_t wall) {
  const std::optional<proto::PacketHeader> h = tunnel_.authenticate(packet);
  if (!h) {
    stats_.counters().bad_auth += 1;
    return;
  }
  const util::SockAddr src = raw_src.unmapped();
  keep_alive(h->site, src, now);
  const proto::From from = proto::sender_of(h->site, cfg_.site);
  if (proto::take(proto::kEdgeTakes, h->kind, from) != proto::Take::Handle) {
    return refuse(refusal_of(h->kind, from));
  }
  const std::span<const uint8_t> payload = proto::payload_of(packet);
  // Without direct paths the peers' PINGs and PONGs go unanswered.
  const bool relay_only = cfg_.mode == Mode::Relay;

  switch (h->kind) {
    case proto::kind::kData:
      on_data(*h, payload, src, now, wall);
      return;
    case proto::kind::kPing:
      if (relay_only) return refuse(Refusal::RelayOnly);
      if (!screen(h->site, h->seq, now, wall)) return;
      if (const std::optional<proto::Ping> ping = proto::Ping::read(payload)) {
        return paths_.on_ping(h->site, *ping, src, now);
      }
      return refuse(Refusal::Short);
    case proto::kind::kPong:
      if (from == proto::From::Broker) return on_broker_pong_packet(*h, payload, src, now, wall);
      if (relay_only) return refuse(Refusal::RelayOnly);
      return on_peer_pong_packet(*h, payload, src, now, wall);
    default:
      return;
  }
}

// A PONG counts only as the first answer to a recent PING of ours, from the
// address that PING went to; the broker's, from the broker's address.
// Anything else is a replay, a copy or a key holder's forgery, dropped before
// the window so that it cannot use up the number of the real answer.
void Edge::on_broker_pong_packet(const proto::PacketHeader& h, std::span<const uint8_t> payload,
                                 const util::SockAddr& src, util::Instant now, uint64_t wall) {
  if (!link_.is_broker(src)) return refuse(Refusal::UnansweredPong);
  std::optional<proto::BrokerPong> pong = proto::BrokerPong::read(payload);
  std::optional<uint64_t> rtt_us;
  if (pong && !(rtt_us = tunnel_.answer(0, src, pong->timestamp(), now))) {
    return refuse(Refusal::UnansweredPong);
  }
  if (!screen(0, h.seq, now, wall)) return;
  if (!pong) return refuse(Refusal::Short);
  on_broker_pong(*pong, *rtt_us, now);
}

void Edge::on_peer_pong_packet(const proto::PacketHeader& h, std::span<const uint8_t> payload,
                               const util::SockAddr& src, util::Instant now, uint64_t wall) {
  const std::optional<proto::PeerPong> pong = proto::PeerPong::read(payload);
  std::optional<uint64_t> rtt_us;
  if (pong && !(rtt_us = tunnel_.answer(h.site, src, pong->echo, now))) {
    return refuse(Refusal::UnansweredPong);
  }
  if (!screen(h.site, h.seq, now, wall)) return;
  if (!pong) return refuse(Refusal::Short);
  paths_.on_pong(h.site, src, *rtt_us, now);
}

// A PONG is the proof that what this edge sends arrives; a peer's DATA and
// PINGs prove only the other way. But while the kernel drops on the tunnel
// socket (within dead-ms of the last report), a missing PONG may have been
// among the drops: then a packet that passed the key from a path's own
// address keeps that path, or the broker link, alive, even a copy that the
// replay window refuses (in `both` mode most relayed DATA repeats what came
// directly). It never moves one: the address must be the path's already.
void Edge::keep_alive(uint8_t site, const util::SockAddr& src, util::Instant now) {
  const std::optional<util::Instant>& drop = drops_.tunnel_last_drop();
  if (!drop || now - *drop >= cfg_.dead_after) return;
  if (link_.is_broker(src)) link_.keep_alive(now);
  paths_.keep_alive(site, src, now);
}

// The broker's round trip goes into the statistics (the peers' do not); the
// PONG keeps the link up and tells who is online where.
void Edge::on_broker_pong(proto::BrokerPong& pong, uint64_t rtt_us, util::Instant now) {
  stats_.counters().add_rtt_sample(rtt_us);
  link_.on_pong(rtt_us, now);
  paths_.apply_listing(pong, *link_.addr(), now);
}

void Edge::on_data(const proto::PacketHeader& h, std::span<const uint8_t> payload,
                   const util::SockAddr& src, util::Instant now, uint64_t wall) {
  EdgeStats& s = stats_.counters();
  // Counted by path before the window, so duplicate copies show here too.
  (link_.is_broker(src) ? s.rx_relay : s.rx_direct) += 1;
  if (!screen(h.site, h.seq, now, wall)) return;
  injector_.inject(payload, h.port, h.site, src, now);
}

}  // namespace nimbulink::edge
