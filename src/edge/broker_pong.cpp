// What a broker PONG tells the edge: round-trip time, which sites are online
// and where the broker sees them.
#include <bitset>

#include "edge/edge.hpp"
#include "proto/messages.hpp"

namespace nimbulink::edge {

using util::cat;

namespace {

// Site 0 is the broker's own and never a peer, whatever a PONG lists; nor is
// the own site.
bool is_peer(uint8_t site, uint8_t own) {
  return site != 0 && site != own;
}

}  // namespace

void Edge::on_broker_pong(proto::BrokerPong& pong, util::Instant now) {
  uint64_t rtt_ns = since_start_ns(now);
  rtt_ns = rtt_ns > pong.timestamp() ? rtt_ns - pong.timestamp() : 0;
  const uint64_t rtt_us = rtt_ns / 1000;
  stats_.add_rtt_sample(rtt_us);
  if (!connected_) {
    log(cat(" CONNECTED to broker ", *broker_addr_, " (rtt ", util::one_decimal(rtt_us / 1000.0),
            " ms)"));
    lost_wall_.reset();
    status_changed();
  }

  std::bitset<256> listed;
  for (uint8_t s : pong.online()) {
    if (is_peer(s, cfg_.site)) listed[s] = true;
  }
  for (Peer& p : peers_) {
    if (p.online && !listed[p.site]) {
      p.online = false;
      dests_stale_ = true;
      status_changed();
      log(cat(" peer site ", p.site, " OFFLINE (per broker)"), util::Priority::Warning);
    }
  }
  for (uint8_t s : pong.online()) {
    if (!is_peer(s, cfg_.site)) continue;
    Peer& p = peers_.peer(s);
    if (!p.online) {
      p.online = true;
      dests_stale_ = true;
      status_changed();
      log(cat(" peer site ", s, " ONLINE"));
    }
  }

  proto::EndpointRecord rec;
  while (pong.next_record(rec)) {
    if (!is_peer(rec.site, cfg_.site)) continue;
    // The tunnel socket reaches only addresses of the broker's family.
    if (rec.addr.family != broker_addr_->family) continue;
    Peer& p = peers_.peer(rec.site);
    if (p.endpoint == rec.addr) continue;
    if (cfg_.mode != Mode::Relay) {
      log(cat(" peer site ", rec.site, " public endpoint ", rec.addr,
              " \u2013 hole punching (window every 45 s)"));
    }
    p.endpoint = rec.addr;
    p.punch_since.reset();
    // The peer's NAT has moved it: its old PING source is stale, direct path
    // or not.
    p.ping_src.reset();
  }

  connected_ = true;
  last_broker_pong_ = now;
}

}  // namespace nimbulink::edge
