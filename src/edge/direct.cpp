// Direct paths: answering peers, hole punching in the shared windows, and
// taking silent paths down.
#include <algorithm>

#include "edge/edge.hpp"

namespace nimbulink::edge {

using util::cat;

namespace {

// Every edge derives the same 45 s cycle from its wall clock, so edges whose
// clocks agree punch towards each other during the same seconds.
constexpr uint64_t kPunchCycleMs = 45000;
constexpr uint64_t kPunchWindowMs = 10000;
constexpr uint64_t kLowTtlOnlyMs = 1000;
constexpr int kFirstPunchTtl = 2;

// How long an endpoint is punched before it gets normal PINGs. A peer that
// meets us inside a window learns of us from its next broker PONG, up to one
// ping interval after we learned of it, and punches at its tick after that;
// one interval more covers a lost PONG. A normal PING that reached the
// peer's NAT before the peer had punched would occupy our port there, and
// the NAT would map the peer's own punches onto another port.
util::Duration punch_wait(util::Duration ping_every) {
  using namespace std::chrono_literals;
  return std::max<util::Duration>(1s, 3 * ping_every);
}

uint64_t punch_phase_ms(uint64_t wall) {
  return (wall / 1000000) % kPunchCycleMs;
}

bool contains(const std::vector<util::SockAddr>& list, const util::SockAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

void Edge::on_peer_ping(uint8_t site, const proto::Ping& ping, const util::SockAddr& src) {
  peers_.peer(site).ping_src = src;
  const std::size_t n = proto::PeerPong{ping.timestamp}.write(proto::payload_room(ctl_buf_));
  seq_ += 1;
  std::size_t len = auth_.seal(ctl_buf_, proto::kind::kPong, cfg_.site, seq_, 0, n);
  io_->send_tunnel({ctl_buf_.data(), len},
                   src);  // a lost answer is retried by the peer's next PING
}

void Edge::on_peer_pong(uint8_t site, const proto::PeerPong& pong, const util::SockAddr& src,
                        util::Instant now) {
  uint64_t sent = pong.echo;
  uint64_t elapsed = since_start_ns(now);
  uint64_t rtt_us = (elapsed > sent ? elapsed - sent : 0) / 1000;

  Peer& p = peers_.peer(site);
  p.rtt_us = rtt_us;
  p.last_pong = now;
  if (p.direct_up && p.direct == src) return;
  log(cat(" DIRECT path to site ", site, " UP via ", src, " (rtt ",
          util::one_decimal(rtt_us / 1000.0), " ms)"));
  p.direct = src;
  p.direct_up = true;
  dests_stale_ = true;
  status_changed();
}

// Keep-alive PINGs to every direct address and PING source, and during the
// punch window PINGs to public endpoints: low-TTL ones that open our own NAT
// without reaching the peer's, then normal ones, from the window's second
// second on and once the endpoint has been there to punch for `punch_wait`:
// one learned before the window has, one learned inside it gets bursts only
// until the peer has had time to punch too. Without low-TTL bursts the
// normal PINGs are the punch, and there is nothing to wait for.
void Edge::ping_peers(util::Instant now, uint64_t wall) {
  const uint64_t phase = punch_phase_ms(wall);
  const bool bursts = cfg_.punch_ttl >= kFirstPunchTtl;
  const bool burst = phase < kPunchWindowMs && bursts;
  const bool endpoint_ok = phase >= kLowTtlOnlyMs && phase < kPunchWindowMs;
  const util::Duration wait = punch_wait(cfg_.ping_every);

  for (Peer& p : peers_) {
    dests_.clear();
    if (p.direct_up) p.punch_since.reset();
    if (p.direct_up && p.direct) dests_.push_back(*p.direct);
    if (p.ping_src && !contains(dests_, *p.ping_src)) dests_.push_back(*p.ping_src);
    if (!p.direct_up && p.endpoint && !contains(dests_, *p.endpoint)) {
      if (!p.punch_since) p.punch_since = now;
      const bool punched_enough = !bursts || now - *p.punch_since >= wait;
      if (endpoint_ok && punched_enough) dests_.push_back(*p.endpoint);
      if (burst) punch_burst(*p.endpoint);
    }
    for (const util::SockAddr& to : dests_) send_ping(to);
  }
}

void Edge::punch_burst(const util::SockAddr& endpoint) {
  for (int ttl = kFirstPunchTtl; ttl <= static_cast<int>(cfg_.punch_ttl); ++ttl) {
    if (io_->set_tunnel_ttl(ttl) != 0) continue;
    send_ping(endpoint);
  }
  io_->set_tunnel_ttl(normal_ttl_);
}

// A PING carrying this tick's timestamp, already in `ctl_buf_`. Failures are
// not counted: the next tick tries again.
void Edge::send_ping(const util::SockAddr& to) {
  seq_ += 1;
  std::size_t len =
      auth_.seal(ctl_buf_, proto::kind::kPing, cfg_.site, seq_, 0, proto::kTimestampLen);
  io_->send_tunnel({ctl_buf_.data(), len}, to);
}

void Edge::check_direct_paths(util::Instant now) {
  for (Peer& p : peers_) {
    if (!p.direct_up) continue;
    if (p.last_pong && now - *p.last_pong < cfg_.direct_timeout) continue;
    p.direct_up = false;
    dests_stale_ = true;
    status_changed();
    // The PING source may be a mapping the NAT has since forgotten; pinging it
    // would keep a stale entry alive in the far router and push the new
    // mapping onto another port. A fresh PING from the peer sets it again.
    p.ping_src.reset();
    log(cat(" DIRECT path to site ", p.site, " DOWN (no pong for ", cfg_.direct_timeout_ms(),
            " ms)", cfg_.mode == Mode::P2p ? " \u2013 falling back to relay" : ""),
        util::Priority::Warning);
  }
}

}  // namespace nimbulink::edge
