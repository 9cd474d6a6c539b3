// The edge core's tunnel receive path driven by a script of datagrams, broker
// PONGs, clock steps and lookups. Datagrams are sealed here with the
// installation's key from fuzzed header fields and payloads (broker PONGs
// also built from fuzzed online lists and endpoint records), so that they get
// past authentication; raw and foreign-key datagrams mix in.
//
// Captured datagrams mix in too, so that the copies' destinations, which the
// edge caches, are checked against its state as it stands.
//
// Checked after every datagram: the statistics move exactly as the packet's
// kind, sender and a reference replay window say (each counted once), DATA is
// injected only on inject ports, a PING is answered once, a broker PONG leaves
// the peers' online flags and endpoints as it lists them. Checked always:
// every tunnel packet is sealed as the own site with a rising number, the
// time-to-live is back to normal between steps, and the broker link and the
// direct paths obey their timeouts.
//
// Input: a configuration byte, then steps, each an op byte and its fields
// (see `step`).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "edge/edge.hpp"
#include "edge/loop/ready.hpp"
#include "fuzz/support.hpp"
#include "proto/messages.hpp"
#include "support/recorder_io.hpp"
#include "support/wake.hpp"

namespace {

using namespace nimbulink;
using namespace std::chrono_literals;
using fuzz::check;
using util::SockAddr;

constexpr std::string_view kSecret = "the installation's shared secret";

SockAddr mapped(const SockAddr& a) {
  util::Ipv6 b{};
  b[10] = b[11] = 0xff;
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, b.begin() + 12);
  return SockAddr::v6(b, a.port);
}

util::Ipv6 doc_v6(uint8_t last) {
  util::Ipv6 a{0x20, 0x01, 0x0d, 0xb8};
  a[15] = last;
  return a;
}

const SockAddr kBroker = SockAddr::v4({192, 0, 2, 1}, 40000);
const SockAddr kOtherBroker = SockAddr::v4({192, 0, 2, 2}, 40000);

// Where datagrams come from and what endpoint records name: the broker (also
// as a dual-stack socket shows it), two peers, an IPv6 peer.
const std::array<SockAddr, 6> kAddrs = {
    kBroker,
    mapped(kBroker),
    SockAddr::v4({198, 51, 100, 7}, 5555),
    SockAddr::v4({203, 0, 113, 9}, 6666),
    SockAddr::v6(doc_v6(9), 7777),
    kOtherBroker,
};

struct Sent {
  std::vector<uint8_t> bytes;
  SockAddr to;
};

class RecordingIo final : public test::RecorderIo {
 public:
  explicit RecordingIo(uint8_t site) : site_(site) {}

  int send_tunnel(std::span<const uint8_t> p, const SockAddr& to) override {
    const std::optional<proto::PacketHeader> h = auth_.open(p);
    check(h && h->site == site_, "every tunnel packet is sealed as the own site");
    check(h->kind >= proto::kind::kData && h->kind <= proto::kind::kPong,
          "the edge sends only DATA, PINGs and PONGs");
    const bool copy =
        !tunnel.empty() && h->seq == last_seq_ &&
        std::equal(p.begin(), p.end(), tunnel.back().bytes.begin(), tunnel.back().bytes.end());
    check(h->seq > last_seq_ || copy,
          "every tunnel packet takes a new, higher number; only `dup` copies repeat one");
    last_seq_ = h->seq;
    tunnel.push_back({{p.begin(), p.end()}, to});
    return 0;
  }
  int send_inject(std::span<const uint8_t> d, const SockAddr& to) override {
    inject.push_back({{d.begin(), d.end()}, to});
    return inject_error;
  }
  int set_tunnel_ttl(int t) override {
    ttl = t;
    return 0;
  }
  Opened open_tunnel(const SockAddr&) override { return {0, 64}; }
  // One lookup at a time, as the loop runs them.
  bool start_lookup() override {
    if (lookup_running) return false;
    lookup_running = true;
    return true;
  }

  std::vector<Sent> tunnel;
  std::vector<Sent> inject;
  int inject_error = 0;
  int ttl = 64;
  bool lookup_running = false;

 private:
  const proto::Auth auth_{kSecret};
  uint8_t site_;
  uint64_t last_seq_ = 0;
};

edge::Config config_of(uint8_t b) {
  edge::Config c;
  c.site = static_cast<uint8_t>(1 + b % 4);  // a few, so that scripts name the own site
  c.broker = "192.0.2.1:40000";
  c.capture = {5000, 5003};
  c.inject = {6000, 6009};
  c.mode = static_cast<edge::Mode>(b / 4 % 3);
  c.bcast = {127, 0, 0, 3};
  c.inject_bind = SockAddr::v4({0, 0, 0, 0}, 0);
  c.ping_every = 500ms;
  c.dead_after = 3000ms;
  c.direct_timeout = 1500ms;
  c.stats_secs = b / 12 % 3;
  c.dup = 1 + b / 36 % 2;
  c.verbose = (b & 0x80) != 0;
  return c;
}

bool same(const edge::EdgeStats& a, const edge::EdgeStats& b) {
  return a.captured == b.captured && a.captured_bytes == b.captured_bytes && a.nolink == b.nolink &&
         a.tx_direct == b.tx_direct && a.tx_relay == b.tx_relay && a.tx_err == b.tx_err &&
         a.rx_direct == b.rx_direct && a.rx_relay == b.rx_relay && a.injected == b.injected &&
         a.inj_err == b.inj_err && a.replay_dup == b.replay_dup && a.bad_auth == b.bad_auth &&
         a.bad_port == b.bad_port && a.rtt_count == b.rtt_count && a.rtt_sum_us == b.rtt_sum_us &&
         a.rtt_min_us == b.rtt_min_us && a.rtt_max_us == b.rtt_max_us;
}

using Refusals = std::array<uint64_t, util::Refusals<edge::Refusal>::kReasons>;

Refusals refusals_of(const edge::Edge& e) {
  Refusals r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = e.refusals()[static_cast<edge::Refusal>(i)];
  return r;
}

// What one datagram should do.
struct Expected {
  edge::EdgeStats stats;
  Refusals refusals{};
  std::size_t tunnel = 0;  // packets sent
  std::size_t inject = 0;  // datagrams injected
  bool broker_pong = false;
  bool peer_pong = false;
  bool peer_ping = false;
};

class Harness {
 public:
  explicit Harness(uint8_t config_byte)
      : cfg_(config_of(config_byte)),
        io_(cfg_.site),
        core_(cfg_, proto::Auth(kSecret), {5000, 5001, 5002, 5003}, io_, log_, now_, wall_),
        started_(now_) {
    io_.lookup_running = false;
    core_.on_lookup_result(kBroker, now_);
    core_.on_timers(now_, wall_);
    ticked();
  }

  void step(fuzz::Input& in) {
    switch (in.u8() % 9) {
      case 0:
      case 1:
        sealed(in, auth_);
        break;
      case 2:
        broker_pong(in);
        break;
      case 3:
        raw(in);
        break;
      case 4:
        sealed(in, foreign_);
        break;
      case 5:
        advance(in.u16());
        break;
      case 6:
        // Into the punch window now and then, so that bursts go out.
        wall_ = in.u8() % 2 ? (40000000ull * 45000 + in.u16() % 45000) * 1000000ull
                            : wall_ + in.u16() * 1'000'000'000ull;
        break;
      case 7:
        lookup(in.u8());
        break;
      default:
        capture(in);
        break;
    }
    check(io_.ttl == core_.normal_ttl(), "the time-to-live is back to normal after each step");
    check(peer(cfg_.site) == nullptr, "the own site is never a peer");
    check(peer(0) == nullptr, "site 0, the broker, is never a peer");
    check(edge::wait_ms(now_, core_.next_tick(), io_.lookup_running, false, false) >= 0,
          "the poll timeout is never negative");
  }

 private:
  const edge::Edge& view() const { return core_; }
  const edge::Peer* peer(uint8_t site) const {
    for (const edge::Peer& p : view().peers()) {
      if (p.site == site) return &p;
    }
    return nullptr;
  }

  // A captured datagram: sealed as DATA of its port, `dup` copies to each
  // direct path and, when the mode or a peer without one needs it, the broker.
  void capture(fuzz::Input& in) {
    const auto port = static_cast<uint16_t>(5000 + in.u8() % 4);
    const std::span<uint8_t> buf = buffer(in.u8());
    const std::span<const uint8_t> datagram = in.bytes(in.u8());
    std::memcpy(proto::capture_room(buf).data(), datagram.data(), datagram.size());

    std::vector<SockAddr> dests;
    const auto listed = [&](const SockAddr& a) {
      return std::find(dests.begin(), dests.end(), a) != dests.end();
    };
    bool relay = cfg_.mode != edge::Mode::P2p;
    if (cfg_.mode != edge::Mode::Relay) {
      for (const edge::Peer& p : view().peers()) {
        if (p.direct) {
          if (!listed(*p.direct)) dests.push_back(*p.direct);
        } else if (p.online) {
          relay = true;
        }
      }
    }
    const std::size_t direct = dests.size();
    if ((relay || direct == 0) && view().broker_addr() && !listed(*view().broker_addr())) {
      dests.push_back(*view().broker_addr());
    }
    edge::EdgeStats expected = view().stats();
    expected.captured += 1;
    expected.captured_bytes += datagram.size();
    expected.tx_direct += direct * cfg_.dup;
    expected.tx_relay += (dests.size() - direct) * cfg_.dup;
    const std::size_t sent = io_.tunnel.size();

    core_.on_captured(port, buf, datagram.size(), kAddrs[2], now_);

    check(same(view().stats(), expected), "a capture counts once and each copy by its path");
    check(io_.tunnel.size() - sent == dests.size() * cfg_.dup,
          "a captured datagram goes `dup` times to each destination");
    for (std::size_t i = 0; i < dests.size() * cfg_.dup; ++i) {
      const Sent& s = io_.tunnel[sent + i];
      const std::optional<proto::PacketHeader> h = auth_.open(s.bytes);
      const std::span<const uint8_t> p = proto::payload_of(s.bytes);
      check(s.to == dests[i / cfg_.dup], "copies go to the direct paths, then the broker");
      check(h->kind == proto::kind::kData && h->port == port &&
                std::equal(p.begin(), p.end(), datagram.begin(), datagram.end()),
            "a copy is the datagram sealed as DATA of its capture port");
    }
  }

  void sealed(fuzz::Input& in, const proto::Auth& key) {
    const uint8_t site = in.u8() % 8;  // the broker, the own site, a few peers
    const uint8_t kind = in.u8() % 5;
    const uint64_t seq = fuzz::pick_seq(in, last_seq_[site], wall_);
    last_seq_[site] = seq;
    const uint16_t port = in.u8() % 2 ? static_cast<uint16_t>(5998 + in.u8() % 16) : in.u16();
    const SockAddr& src = kAddrs[in.u8() % kAddrs.size()];
    const std::span<uint8_t> buf = buffer(in.u8());
    const std::span<const uint8_t> payload = in.bytes(in.u8());
    std::memcpy(buf.data() + proto::kHeaderLen, payload.data(), payload.size());
    // A PONG whose echo starts with a zero byte echoes a recent tick instead.
    if (kind == proto::kind::kPong && payload.size() >= proto::kTimestampLen && payload[0] == 0) {
      proto::put_u64(buf.data() + proto::kHeaderLen, recent_stamp(payload[1]));
    }
    deliver(buf.first(key.seal(buf.first(payload.size() + proto::kOverhead), kind, site, seq, port,
                               payload.size())),
            src);
  }

  // A broker PONG from a fuzzed timestamp, online list and endpoint records,
  // then perhaps a few stray bytes.
  void broker_pong(fuzz::Input& in) {
    const std::span<uint8_t> buf = buffer(0);
    uint8_t* const p = buf.data() + proto::kHeaderLen;
    const uint64_t elapsed = util::nanos(now_ - started_);
    const uint8_t how = in.u8() % 3;
    const uint64_t ts = how == 1   ? recent_stamp(in.u16())
                        : how == 2 ? elapsed - in.u16() * 1000ull
                                   : in.u64();
    const std::span<const uint8_t> online = in.bytes(in.u8() % 16);
    const uint8_t overcount = in.u8() % 2;  // now and then a count past the list
    proto::BrokerPongWriter pong(proto::payload_room(buf), ts, online);
    for (int records = in.u8() % 6; records > 0; --records) {
      const uint8_t site = in.u8() % 8;
      pong.add_record(site, kAddrs[in.u8() % kAddrs.size()]);
    }
    p[proto::kPongCountOffset] = static_cast<uint8_t>(p[proto::kPongCountOffset] + overcount);
    std::size_t len = pong.size();
    const std::span<const uint8_t> stray = in.bytes(in.u8() % 4);
    std::memcpy(p + len, stray.data(), stray.size());
    len += stray.size();
    const uint64_t seq = fuzz::pick_seq(in, last_seq_[0], wall_);
    last_seq_[0] = seq;
    deliver(buf.first(
                auth_.seal(buf.first(len + proto::kOverhead), proto::kind::kPong, 0, seq, 0, len)),
            kBroker);
  }

  void raw(fuzz::Input& in) {
    const SockAddr& src = kAddrs[in.u8() % kAddrs.size()];
    deliver(in.bytes(in.u16() % 1024), src);
  }

  // The outcome the packet should have, from its header and the reference
  // windows (consulted exactly where the edge screens).
  Expected expect(const std::optional<proto::PacketHeader>& h, std::span<const uint8_t> payload,
                  const SockAddr& src) {
    Expected e{core_.stats(), refusals_of(core_)};
    if (!h) {
      e.stats.bad_auth += 1;
      return e;
    }
    const bool own = h->site == cfg_.site;
    const bool relay_only = cfg_.mode == edge::Mode::Relay;
    auto screened = [&](uint8_t site) {
      if (proto::accepted(windows_[site].check(h->seq, now_, wall_))) return true;
      e.stats.replay_dup += 1;
      return false;
    };
    auto refused = [&](edge::Refusal r) { e.refusals[static_cast<std::size_t>(r)] += 1; };
    const bool known = h->kind >= proto::kind::kData && h->kind <= proto::kind::kPong;
    if (own || !known || (h->site == 0 && h->kind != proto::kind::kPong)) {
      refused(own      ? edge::Refusal::OwnSite
              : !known ? edge::Refusal::UnknownKind
                       : edge::Refusal::FromBroker);
      return e;
    }
    switch (h->kind) {
      case proto::kind::kData:
        (core_.broker_addr() == src ? e.stats.rx_relay : e.stats.rx_direct) += 1;
        if (!screened(h->site)) break;
        if (!cfg_.inject.contains(h->port)) {
          e.stats.bad_port += 1;
          break;
        }
        e.inject = 1;
        (io_.inject_error == 0 ? e.stats.injected : e.stats.inj_err) += 1;
        break;
      case proto::kind::kPing:
        if (relay_only) {
          refused(edge::Refusal::RelayOnly);
          break;
        }
        if (!screened(h->site)) break;
        e.peer_ping = payload.size() >= proto::kTimestampLen;
        if (!e.peer_ping) refused(edge::Refusal::Short);
        e.tunnel = e.peer_ping ? 1 : 0;
        break;
      case proto::kind::kPong: {
        if (h->site != 0 && relay_only) {
          refused(edge::Refusal::RelayOnly);
          break;
        }
        // Only as the first answer to a recent PING to there; the broker's
        // from the broker only.
        const std::size_t least = h->site == 0 ? proto::kPongListOffset : proto::kTimestampLen;
        const bool readable = payload.size() >= least;
        if ((h->site == 0 && src != core_.broker_addr()) ||
            (readable && !answers(h->site, src, proto::get_u64(payload.data())))) {
          refused(edge::Refusal::UnansweredPong);
          break;
        }
        if (!screened(h->site)) break;
        if (!readable) {
          refused(edge::Refusal::Short);
          break;
        }
        (h->site == 0 ? e.broker_pong : e.peer_pong) = true;
        if (h->site == 0) {
          const uint64_t elapsed = util::nanos(now_ - started_);
          const uint64_t sent = proto::Ping::stamp(proto::get_u64(payload.data()), 0, 0);
          e.stats.add_rtt_sample((elapsed - sent) / 1000);
        }
        break;
      }
      default:
        break;
    }
    return e;
  }

  void deliver(std::span<const uint8_t> datagram, const SockAddr& raw_src) {
    const std::vector<uint8_t> packet(datagram.begin(), datagram.end());
    const std::optional<proto::PacketHeader> h = auth_.open(packet);
    const std::span<const uint8_t> payload =
        h ? proto::payload_of(packet) : std::span<const uint8_t>();
    const SockAddr src = raw_src.unmapped();
    const std::vector<edge::Peer> before(view().peers().begin(), view().peers().end());
    const std::size_t tunnel = io_.tunnel.size();
    const std::size_t inject = io_.inject.size();
    const Expected e = expect(h, payload, src);

    core_.on_tunnel_datagram(datagram, raw_src, now_, wall_);

    check(same(core_.stats(), e.stats),
          "the statistics move as the packet's kind, sender and replay window say");
    check(refusals_of(core_) == e.refusals, "every other drop is counted under its reason");
    check(io_.tunnel.size() - tunnel == e.tunnel, "only a fresh peer PING is answered, once");
    check(io_.inject.size() - inject == e.inject, "only fresh DATA on an inject port goes out");
    if (e.inject) {
      const Sent& s = io_.inject.back();
      check(std::equal(s.bytes.begin(), s.bytes.end(), payload.begin(), payload.end()) &&
                s.to == SockAddr::v4(cfg_.bcast, h->port),
            "DATA is injected as its payload to the broadcast address and its port");
    }
    if (e.peer_ping) answered(payload, src, h->site, before);
    if (e.peer_pong) {
      const edge::Peer* p = peer(h->site);
      check(p && p->direct_up() && p->direct == src && p->last_pong == now_,
            "a peer's PONG brings its direct path up via the PONG's source");
    }
    if (e.broker_pong) listed(payload, before);
  }

  // A PING sent to this edge moves the site's PING source; a copy of one sent
  // elsewhere only takes the place of none.
  void answered(std::span<const uint8_t> ping, const SockAddr& src, uint8_t site,
                const std::vector<edge::Peer>& before) {
    const Sent& s = io_.tunnel.back();
    const std::span<const uint8_t> p = proto::payload_of(s.bytes);
    check(s.to == src && (s.bytes[1] & 0x0F) == proto::kind::kPong &&
              std::equal(p.begin(), p.end(), ping.begin(), ping.begin() + 8),
          "a PING is answered with a PONG echoing its 8 bytes to its source");
    std::optional<SockAddr> was;
    for (const edge::Peer& b : before) {
      if (b.site == site) was = b.ping_src;
    }
    const bool for_us = proto::Ping::site_of(proto::get_u64(ping.data())) == cfg_.site;
    const edge::Peer* from = peer(site);
    check(from && from->ping_src == (was && !for_us ? *was : src),
          "a PING's source is kept for the keep-alives, unless it copies one sent elsewhere");
  }

  // After a broker PONG: the sites it lists are online, the others offline;
  // each site's endpoint is its last record of the broker's family.
  void listed(std::span<const uint8_t> payload, const std::vector<edge::Peer>& before) {
    last_broker_pong_ = now_;
    check(core_.connected(), "a broker PONG connects");
    std::optional<proto::BrokerPong> pong = proto::BrokerPong::read(payload);
    std::array<bool, 256> online{};
    for (uint8_t s : pong->online()) online[s] = true;
    std::array<std::optional<SockAddr>, 256> endpoint;
    for (const edge::Peer& p : before) endpoint[p.site] = p.endpoint;
    proto::EndpointRecord rec;
    while (pong->next_record(rec)) {
      const bool possible = rec.addr.port != 0 && !rec.addr.is_never_a_source() &&
                            !rec.addr.is_link_local() &&
                            (!rec.addr.is_loopback() || core_.broker_addr()->is_loopback());
      if (rec.site != 0 && rec.site != cfg_.site &&
          rec.addr.family == core_.broker_addr()->family && possible) {
        endpoint[rec.site] = rec.addr;
      }
    }
    for (int s = 1; s < 256; ++s) {
      if (s == cfg_.site) continue;  // site 0 and the own site are checked after every step
      const edge::Peer* p = peer(static_cast<uint8_t>(s));
      check(online[s] ? p && p->online : !p || !p->online, "a peer is online iff listed");
      check(p ? p->endpoint == endpoint[s] : !endpoint[s],
            "a peer's endpoint is its last record of the broker's family");
    }
  }

  // Time passes as the loop lives it: it wakes the core whenever the core
  // asked to be woken, and at the end.
  void advance(uint16_t ms) {
    test::wake_until(
        now_, wall_, now_ + std::chrono::milliseconds(ms), [&] { return core_.next_wake(); },
        [&] { wake(); });
  }

  void wake() {
    const bool tick = now_ >= core_.next_tick();
    const std::size_t tunnel = io_.tunnel.size();
    core_.on_timers(now_, wall_);
    if (!tick) {
      check(io_.tunnel.size() == tunnel, "nothing is sent between ticks");
      return;
    }
    bool pinged = false;
    for (std::size_t i = tunnel; i < io_.tunnel.size(); ++i) {
      pinged |= io_.tunnel[i].to == *core_.broker_addr();
    }
    check(pinged, "every tick pings the broker");
    ticked();
    const bool alive = last_broker_pong_ && now_ - *last_broker_pong_ < cfg_.dead_after;
    check(core_.connected() == alive, "the broker link is up until dead-ms without a PONG");
    for (const edge::Peer& p : view().peers()) {
      if (!p.direct_up()) continue;
      check(p.last_pong && now_ - *p.last_pong < cfg_.direct_timeout,
            "a direct path stays up only while its PONGs keep coming");
    }
  }

  // A tick happened: the PINGs it sent.
  void ticked() {
    ++ticks_;
    note_pings();
  }
  void note_pings() {
    for (; seen_ < io_.tunnel.size(); ++seen_) {
      const Sent& s = io_.tunnel[seen_];
      if ((s.bytes[1] & 0x0F) != proto::kind::kPing) continue;
      pings_.push_back({proto::get_u64(s.bytes.data() + proto::kHeaderLen), s.to, ticks_});
    }
    std::erase_if(pings_, [&](const SentPing& p) { return ticks_ - p.tick >= edge::kPingTicks; });
  }
  // The stamp of a PING sent lately (`back` PINGs before the last).
  uint64_t recent_stamp(uint16_t back) const {
    if (pings_.empty()) return 0;
    return pings_[pings_.size() - 1 - std::min<std::size_t>(back % 64, pings_.size() - 1)].stamp;
  }
  // Whether a PONG of `site` from `src` echoing `echo` is the first answer
  // to a recent PING of the edge's to exactly there (then it is used up): its
  // stamp names the site; it went to `src` no longer ago than the longest
  // time-out, in one of the last 64 ticks; and the place among the site's
  // addresses that its stamp names went to no other address since.
  bool answers(uint8_t site, const SockAddr& src, uint64_t echo) {
    const uint64_t elapsed = util::nanos(now_ - started_);
    const uint64_t sent = proto::Ping::stamp(echo, 0, 0);
    if (sent > elapsed || elapsed - sent > util::nanos(cfg_.longest_timeout())) return false;
    if (proto::Ping::site_of(echo) != site) return false;
    const uint8_t slot = proto::Ping::slot_of(echo);
    for (std::size_t i = pings_.size(); i > 0; --i) {
      const SentPing& p = pings_[i - 1];
      if (proto::Ping::site_of(p.stamp) != site || proto::Ping::slot_of(p.stamp) != slot) continue;
      if (p.to != src) return false;
      if (p.stamp != echo) continue;
      if (p.answered) return false;
      for (SentPing& q : pings_) q.answered = q.answered || (q.stamp == echo && q.to == src);
      return true;
    }
    return false;
  }

  // A lookup's end, or (1 in 4) the inject socket starting or ending to fail.
  void lookup(uint8_t pick) {
    if (pick % 4 == 1) {
      io_.inject_error = io_.inject_error == 0 ? ENOBUFS : 0;
      return;
    }
    if (pick % 4 == 0) {
      const std::optional<SockAddr> was = core_.broker_addr();
      io_.lookup_running = false;
      core_.on_lookup_result(std::string("no such host"), now_);
      check(core_.broker_addr() == was, "a failed lookup keeps the broker's address");
      return;
    }
    const SockAddr& a = pick % 2 ? kBroker : kOtherBroker;
    io_.lookup_running = false;
    core_.on_lookup_result(a, now_);
    check(core_.broker_addr() == a, "a lookup result is taken");
  }

  // A receive buffer of the loop's size, at an offset the input picks: where
  // the datagram lies is no business of the core.
  std::span<uint8_t> buffer(uint8_t offset) {
    return std::span<uint8_t>(buf_).subspan(offset % 16, proto::kRecvBufLen);
  }

  fuzz::CountingSink sink_;
  util::Log log_{sink_, &fuzz::fixed_wall};
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(proto::kRecvBufLen + 16);
  edge::Config cfg_;
  RecordingIo io_;
  util::Instant now_ = util::Instant{} + std::chrono::hours(1000);
  uint64_t wall_ = (40000000ull * 45000 + 20000) * 1000000ull;  // outside the punch window
  edge::Edge core_;
  util::Instant started_;
  const proto::Auth auth_{kSecret};
  const proto::Auth foreign_{"another installation's secret"};
  std::array<fuzz::ReferenceWindow, 256> windows_;
  std::array<uint64_t, 256> last_seq_{};
  std::optional<util::Instant> last_broker_pong_;
  // Every PING the edge sent in the last 64 ticks, with its tick.
  struct SentPing {
    uint64_t stamp;
    SockAddr to;
    std::size_t tick;
    bool answered = false;
  };
  std::vector<SentPing> pings_;
  std::size_t ticks_ = 0;
  std::size_t seen_ = 0;  // the tunnel packets looked at
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Harness h(in.u8());
  while (!in.empty()) h.step(in);
  return 0;
}
