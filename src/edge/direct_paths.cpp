// Direct paths: answering peers, the broker's listing, hole punching in the
// shared windows, and taking silent paths down.
#include "edge/direct_paths.hpp"

#include <algorithm>
#include <bitset>

namespace nimbulink::edge {

using util::cat;

namespace {

// Every edge derives the same 45 s cycle from its wall clock, so edges whose
// clocks agree punch towards each other during the same seconds.
constexpr uint64_t kPunchCycleMs = 45000;
constexpr uint64_t kPunchWindowMs = 10000;
constexpr uint64_t kLowTtlOnlyMs = 1000;
constexpr int kFirstPunchTtl = Tunnel::kFirstPunchTtl;
// How many PINGs a PING source gets once its own have stopped.
constexpr int kMaxPingSrcCredit = 6;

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

uint64_t punch_cycle(uint64_t wall) {
  return (wall / 1000000) / kPunchCycleMs;
}

// A peer whose public endpoint is punched: no direct path, and the endpoint
// is not already pinged as the peer's PING source.
bool punches(const Peer& p) {
  return !p.direct_up() && p.endpoint && p.endpoint != p.ping_src;
}

// A peer whose endpoint moved while its direct path stayed up, as a peer
// that restarts from a new port does: it punches us from there at once, while
// our path to its old port lasts until its time-out. Its punches may reach
// our router before we have sent to that port; the entry they leave holds our
// port towards it, so masquerade maps our first flow there onto another port
// and hands that port to all our later flows as long as that flow lives (a
// peer without NAT answers it and keeps it alive): the peers we punch later
// would punch a port we no longer send from. The window's bursts open our
// flow towards the new endpoint before that, and end on the way. The normal
// PINGs wait for the path to go down, as ever: the peer whose broker flow
// alone moved is not punching us, and they would do the same to its router.
bool bursts_only(const Peer& p) {
  return p.direct_up() && p.endpoint_moved && p.endpoint != p.direct && p.endpoint != p.ping_src;
}

bool contains(const std::vector<util::SockAddr>& list, const util::SockAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Site 0 is the broker's own and never a peer, whatever a PONG lists; nor is
// the own site.
bool is_peer(uint8_t site, uint8_t own) {
  return site != 0 && site != own;
}

// An endpoint the broker could have seen a peer's packets come from: never
// port 0, an unspecified, multicast or broadcast address, nor a link-local
// one (a record has no scope for it), and loopback only when the broker
// itself is on loopback (as in tests on one host). A record naming one of
// these would have the edge ping it for good.
bool possible_endpoint(const util::SockAddr& e, const util::SockAddr& broker) {
  if (e.port == 0 || e.is_never_a_source() || e.is_link_local()) return false;
  return !e.is_loopback() || broker.is_loopback();
}

}  // namespace

DirectPaths::DirectPaths(const Config& cfg, Peers& peers, Tunnel& tunnel, util::Log& log)
    : cfg_(&cfg), peers_(peers), tunnel_(&tunnel), log_(&log), destinations_(cfg.mode) {
  // A peer has at most three targets (direct address, PING source,
  // endpoint): the tick never grows the list.
  targets_.reserve(3);
  swept_.reserve(255);
}

// Every PING is answered where it came from: one PONG for one PING gives an
// address no more than it sent. Its source is pinged in turn, two PINGs for
// each one it sends, so that a source that stops is soon forgotten. A PING's
// stamp says which site it was sent to: one sent to us moves the PING source,
// while a copy of one sent elsewhere (to the broker, to another site) does so
// only where the site has no PING source that still pings.
void DirectPaths::on_ping(uint8_t site, const proto::Ping& ping, const util::SockAddr& src,
                          util::Instant now) {
  tunnel_->pong(src, ping.timestamp, now);
  Peer& p = peers_.peer(site);
  if (p.ping_src != src) {
    if (p.ping_src && proto::Ping::site_of(ping.timestamp) != cfg_->site) return;
    p.ping_src = src;
    p.ping_src_credit = 0;
  }
  p.ping_src_credit = static_cast<uint8_t>(std::min(p.ping_src_credit + 2, kMaxPingSrcCredit));
}

void DirectPaths::on_pong(uint8_t site, const util::SockAddr& src, uint64_t rtt_us,
                          util::Instant now) {
  Peer& p = peers_.peer(site);
  p.rtt_us = rtt_us;
  p.last_pong = now;
  if (p.direct == src) return;
  p.direct = src;
  p.endpoint_moved = false;
  changed();
  say_path(p, now);
}

util::Said DirectPaths::path_said(const Peer& p) const {
  if (p.direct) {
    return {cat(" DIRECT path to site ", p.site, " UP via ", *p.direct, " (rtt ",
                util::one_decimal(p.rtt_us / 1000.0), " ms)")};
  }
  return {cat(" DIRECT path to site ", p.site, " DOWN (no pong for ", cfg_->direct_timeout_ms(),
              " ms)", cfg_->mode == Mode::P2p ? " \u2013 falling back to relay" : ""),
          util::Priority::Warning};
}

util::Said DirectPaths::online_said(const Peer& p) {
  if (p.online) return {cat(" peer site ", p.site, " ONLINE")};
  return {cat(" peer site ", p.site, " OFFLINE (per broker)"), util::Priority::Warning};
}

util::Said DirectPaths::endpoint_said(const Peer& p) {
  return {cat(" peer site ", p.site, " public endpoint ", *p.endpoint,
              " \u2013 hole punching (window every 45 s)")};
}

void DirectPaths::keep_alive(uint8_t site, const util::SockAddr& src, util::Instant now) {
  Peer* p = peers_.find(site);
  if (p != nullptr && p->direct == src) p->last_pong = now;
}

void DirectPaths::apply_listing(proto::BrokerPong& pong, const util::SockAddr& broker,
                                util::Instant now) {
  std::bitset<256> listed;
  for (uint8_t s : pong.online()) {
    if (is_peer(s, cfg_->site)) listed[s] = true;
  }
  for (Peer& p : peers_) {
    if (p.online && !listed[p.site]) set_online(p, false, now);
  }
  for (uint8_t s : pong.online()) {
    if (!is_peer(s, cfg_->site)) continue;
    Peer& p = peers_.peer(s);
    if (!p.online) set_online(p, true, now);
  }

  proto::EndpointRecord rec;
  while (pong.next_record(rec)) {
    if (!is_peer(rec.site, cfg_->site)) continue;
    if (rec.addr.family != broker.family || !possible_endpoint(rec.addr, broker)) continue;
    Peer& p = peers_.peer(rec.site);
    // Asked of the system, and so only when the endpoint would change.
    if (p.endpoint == rec.addr || tunnel_->is_own_socket(rec.addr)) continue;
    p.endpoint = rec.addr;
    p.endpoint_moved = p.direct_up();
    p.punch_since.reset();
    // The peer's NAT has moved it: its old PING source is stale, direct path
    // or not.
    p.ping_src.reset();
    if (cfg_->mode != Mode::Relay) say_endpoint(p, now);
  }
}

void DirectPaths::set_online(Peer& p, bool online, util::Instant now) {
  p.online = online;
  changed();
  say_online(p, now);
}

// A line that the limit holds back is noted, for flush_lines to find.
void DirectPaths::say_path(Peer& p, util::Instant now) {
  log_->state(p.path_report, now, [&] { return path_said(p); });
  note_held(p);
}

void DirectPaths::say_online(Peer& p, util::Instant now) {
  log_->state(p.online_report, now, [&] { return online_said(p); });
  note_held(p);
}

void DirectPaths::say_endpoint(Peer& p, util::Instant now) {
  log_->state(p.endpoint_report, now, [&] { return endpoint_said(p); });
  note_held(p);
}

void DirectPaths::note_held(const Peer& p) {
  if (p.path_report.due() || p.online_report.due() || p.endpoint_report.due()) {
    held_lines_.set(p.site);
  }
}

std::vector<uint8_t> DirectPaths::broker_lost() {
  std::vector<uint8_t> direct;
  for (Peer& p : peers_) {
    p.online = false;
    // The line of the loss tells every peer's state from now on.
    p.online_report.forget_held();
    if (p.direct_up()) direct.push_back(p.site);
  }
  changed();
  return direct;
}

// Keep-alive PINGs to every direct address and PING source, and during the
// punch window PINGs to public endpoints: low-TTL ones that open our own NAT
// without reaching the peer's, then normal ones, from the window's second
// second on and once the endpoint has been there to punch for `punch_wait`:
// one learned before the window has, one learned inside it gets bursts only
// until the peer has had time to punch too. Without low-TTL bursts the
// normal PINGs are the punch, and there is nothing to wait for.
void DirectPaths::ping(util::Instant now, uint64_t wall) {
  const uint64_t phase = punch_phase_ms(wall);
  const bool bursts = cfg_->punch_ttl >= kFirstPunchTtl;
  const bool burst = phase < kPunchWindowMs && bursts;
  const bool endpoint_ok = phase >= kLowTtlOnlyMs && phase < kPunchWindowMs;
  const util::Duration wait = punch_wait(cfg_->ping_every);
  if (burst && punch_cycle(wall) != swept_cycle_) {
    swept_cycle_ = punch_cycle(wall);
    sweep();
  }

  for (Peer& p : peers_) {
    targets_.clear();
    if (p.direct_up()) p.punch_since.reset();
    if (p.direct) targets_.push_back(*p.direct);
    if (p.ping_src && !contains(targets_, *p.ping_src)) {
      if (p.ping_src_credit == 0) {
        p.ping_src.reset();  // its PINGs have stopped
      } else {
        --p.ping_src_credit;
        targets_.push_back(*p.ping_src);
      }
    }
    if (punches(p)) {
      if (!p.punch_since) p.punch_since = now;
      const bool punched_enough = !bursts || now - *p.punch_since >= wait;
      if (endpoint_ok && punched_enough) targets_.push_back(*p.endpoint);
      if (burst) tunnel_->punch(p.site, *p.endpoint, static_cast<int>(cfg_->punch_ttl));
    } else if (burst && bursts_only(p)) {
      tunnel_->punch(p.site, *p.endpoint, static_cast<int>(cfg_->punch_ttl));
    }
    for (const util::SockAddr& to : targets_) tunnel_->ping(p.site, to);
  }
}

// At a window's opening, before any punch: a router keeps the timed-out
// entries of our earlier punches until a datagram of their flow meets them
// (or its collector passes, up to a minute later), and meanwhile Linux
// masquerade still hands their ports to our new flows. When a far router's
// stale entry once moved one punch onto another port, our flows to every
// endpoint that does not answer take that port too, and each window's
// punches would inherit it from the last window's entries, long after the
// cause has gone. A PING that ends at our own router meets each of those
// entries, which clears the timed-out ones without opening new flows; the
// punches then open flows on the port our broker flow has.
void DirectPaths::sweep() {
  swept_.clear();
  for (const Peer& p : peers_) {
    if (punches(p) || bursts_only(p)) swept_.push_back({p.site, *p.endpoint});
  }
  tunnel_->sweep(swept_);
}

// What the copies go to may have changed.
void DirectPaths::changed() {
  ++version_;
}

void DirectPaths::check(util::Instant now) {
  for (Peer& p : peers_) {
    if (!p.direct_up()) continue;
    if (p.last_pong && now - *p.last_pong < cfg_->direct_timeout) continue;
    p.direct.reset();
    changed();
    // The PING source may be a mapping the NAT has since forgotten; pinging it
    // would keep a stale entry alive in the far router and push the new
    // mapping onto another port. A fresh PING from the peer sets it again.
    p.ping_src.reset();
    say_path(p, now);
  }
}

void DirectPaths::excuse(const util::Stall& stall) {
  for (Peer& p : peers_) util::excuse(p.last_pong, stall);
}

// Most of the time no line waits, and nothing is walked.
void DirectPaths::flush_lines(util::Instant now) {
  if (held_lines_.none()) return;
  for (Peer& p : peers_) {
    if (!held_lines_.test(p.site)) continue;
    log_->flush_state(p.path_report, now, [&] { return path_said(p); });
    log_->flush_state(p.online_report, now, [&] { return online_said(p); });
    log_->flush_state(p.endpoint_report, now, [&] { return endpoint_said(p); });
    held_lines_.reset(p.site);
    note_held(p);
  }
}

std::optional<util::Instant> DirectPaths::lines_due() const {
  std::optional<util::Instant> due;
  if (held_lines_.none()) return due;
  for (const Peer& p : peers_) {
    if (!held_lines_.test(p.site)) continue;
    for (const util::LogLimiter* l : {&p.path_report, &p.online_report, &p.endpoint_report}) {
      due = util::earliest(due, l->due());
    }
  }
  return due;
}

}  // namespace nimbulink::edge
