// Drives the edge's core without sockets, threads or sleeping.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "edge/edge.hpp"
#include "edge/loop/ready.hpp"
#include "proto/messages.hpp"
#include "support/capture_log.hpp"
#include "support/recorder_io.hpp"
#include "support/wake.hpp"

namespace nimbulink::test {

using namespace std::chrono_literals;
using edge::Edge;
using edge::Mode;
using util::SockAddr;

inline constexpr std::string_view kSecret = "correct horse battery staple";

inline SockAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return SockAddr::v4({a, b, c, d}, port);
}

// Records what the edge sends; sends to `failing` addresses fail.
class FakeIo final : public test::RecorderIo {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    SockAddr to;
    int ttl;
  };

  int send_tunnel(std::span<const uint8_t> p, const SockAddr& to) override {
    if (std::find(failing.begin(), failing.end(), to) != failing.end()) return tunnel_error;
    if (record) tunnel.push_back({{p.begin(), p.end()}, to, ttl});
    if ((p[1] & 0x0F) == proto::kind::kPing) {
      pings.push_back({to, proto::get_u64(p.data() + proto::kHeaderLen)});
    }
    ++tunnel_sends;
    return 0;
  }
  // The system form must be the address itself.
  void check_destination(const util::SendAddr& to) override {
    EXPECT_EQ(SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&to.sys), to.sys_len),
              to.addr);
  }
  int send_inject(std::span<const uint8_t> d, const SockAddr& to) override {
    if (inject_error != 0) return inject_error;
    if (record) inject.push_back({{d.begin(), d.end()}, to, 0});
    ++inject_sends;
    return 0;
  }
  int set_tunnel_ttl(int t) override {
    if (ttl_error != 0 && t != normal_ttl) return ttl_error;
    ttl = t;
    return 0;
  }
  Opened open_tunnel(const SockAddr& broker) override {
    opened.push_back(broker);
    if (open_error != 0) return {open_error, std::nullopt};
    return {0, socket_ttl, tunnel_port};
  }
  // One lookup at a time, as the loop runs them.
  bool start_lookup() override {
    if (lookup_running) return false;
    lookup_running = true;
    ++lookups;
    return true;
  }

  // Kinds of the recorded tunnel packets, in order, with their destinations.
  std::vector<uint8_t> kinds() const {
    std::vector<uint8_t> out;
    for (const auto& s : tunnel) out.push_back(s.bytes[1] & 0x0F);
    return out;
  }
  void clear() {
    tunnel.clear();
    inject.clear();
  }

  std::vector<Sent> tunnel;
  std::vector<Sent> inject;
  // Every PING sent, with its timestamp, also while not recording; `clear`
  // keeps them.
  std::vector<std::pair<SockAddr, uint64_t>> pings;
  std::vector<SockAddr> failing;
  int tunnel_error = ENETUNREACH;
  int inject_error = 0;
  int ttl_error = 0;
  int open_error = 0;
  std::optional<int> socket_ttl = 64;
  uint16_t tunnel_port = 0;
  int ttl = 64;
  int normal_ttl = 64;
  int lookups = 0;
  bool lookup_running = false;
  bool record = true;
  uint64_t tunnel_sends = 0;
  uint64_t inject_sends = 0;
  std::vector<SockAddr> opened;
};

inline edge::Config base_config() {
  edge::Config c;
  c.site = 1;
  c.broker = "192.0.2.1:40000";
  c.capture = {5000, 5009};
  c.inject = {6000, 6009};
  c.mode = Mode::P2p;
  c.bind = {0, 0, 0, 0};
  c.bcast = {127, 0, 0, 3};
  c.inject_bind = SockAddr::v4({0, 0, 0, 0}, 0);
  c.dup = 1;
  c.ping_every = 500ms;
  c.dead_after = 3000ms;
  c.direct_timeout = 1500ms;
  c.stats_secs = 0;
  c.punch_ttl = 5;
  return c;
}

// The wall clock at a given phase of the punch cycle (a whole cycle number
// far from 1970, so that nothing depends on the epoch).
inline uint64_t wall_at_phase(uint64_t phase_ms) {
  return (40000000ull * 45000 + phase_ms) * 1000000ull;
}

class EdgeTest : public ::testing::Test {
 protected:
  static inline const SockAddr kBroker = v4(192, 0, 2, 1, 40000);

  void make(edge::Config c) {
    cfg = c;
    std::vector<uint16_t> ports;
    for (uint32_t p = c.capture.lo; p <= c.capture.hi; ++p)
      ports.push_back(static_cast<uint16_t>(p));
    core.emplace(c, proto::Auth(kSecret), ports, io, log, now, wall);
    started = now;
  }

  // The end of the lookup in flight, as the loop hands it over.
  void lookup_result(const edge::LookupResult& result) {
    io.lookup_running = false;
    core->on_lookup_result(result, now);
  }

  // Start-up through the first lookup and tick: a tunnel to the broker.
  void link() {
    lookup_result(kBroker);
    core->on_timers(now, wall);
  }

  // How long the loop would wait now.
  int wait_ms() const {
    return edge::wait_ms(now, core->next_tick(), io.lookup_running, false, false);
  }

  // A connected edge: linked, and a broker PONG listing `online` handled.
  void connect(std::vector<uint8_t> online = {},
               std::vector<std::pair<uint8_t, SockAddr>> eps = {}) {
    link();
    broker_pong(online, eps);
  }

  Edge& e() { return *core; }

  // A packet of another site (or the broker, site 0), sealed with the shared key.
  std::vector<uint8_t> packet(uint8_t kind, uint8_t site, uint64_t seq, uint16_t port,
                              std::vector<uint8_t> payload, std::string_view secret = kSecret) {
    std::vector<uint8_t> buf(payload.size() + proto::kOverhead);
    std::copy(payload.begin(), payload.end(), buf.begin() + proto::kHeaderLen);
    proto::Auth(secret).seal(buf, kind, site, seq, port, payload.size());
    return buf;
  }

  void deliver(const std::vector<uint8_t>& pkt, const SockAddr& src) {
    core->on_tunnel_datagram(pkt, src, now, wall);
  }

  // A peer's PING from `from`, with the site's next number, stamped as sent
  // to this edge: answered, and `from` pinged from then on.
  void peer_ping(uint8_t site, const SockAddr& from) {
    std::vector<uint8_t> stamp(8);
    proto::put_u64(stamp.data(), proto::Ping::stamp(0, cfg.site, 0));
    deliver(packet(proto::kind::kPing, site, ++peer_seq[site], 0, stamp), from);
  }

  // The timestamp of the last PING the edge sent to `to`.
  std::optional<uint64_t> last_ping_to(const SockAddr& to) const {
    for (auto it = io.pings.rbegin(); it != io.pings.rend(); ++it) {
      if (it->first == to) return it->second;
    }
    return std::nullopt;
  }
  // The same, once it is not answered yet; otherwise the next tick's first.
  uint64_t unanswered_ping_to(const SockAddr& to) {
    if (!last_ping_to(to) || answered.count(*last_ping_to(to)) != 0) next_tick();
    answered.insert(*last_ping_to(to));
    return *last_ping_to(to);
  }
  // When the PING stamped `ts` went out.
  util::Instant sent_at(uint64_t ts) const { return started + std::chrono::nanoseconds(ts); }

  // The next tick, now if it is due.
  void next_tick() {
    if (core->next_tick() > now) advance(core->next_tick() - now);
    core->on_timers(now, wall);
  }

  // A peer's PONG from `from`, with the site's next number, answering the
  // edge's last PING there: the path to the site comes up (or moves) via
  // `from`. A peer the edge has not pinged there pings it first, and the
  // edge's next tick sends. With `rtt`, the PONG answers the next tick's PING
  // and arrives that long after it.
  void peer_pong(uint8_t site, const SockAddr& from, std::optional<util::Duration> rtt = {}) {
    if (!last_ping_to(from)) peer_ping(site, from);
    if (rtt) next_tick();
    const uint64_t ts = unanswered_ping_to(from);
    if (rtt) advance(*rtt);
    std::vector<uint8_t> echo(8);
    proto::put_u64(echo.data(), ts);
    deliver(packet(proto::kind::kPong, site, ++peer_seq[site], 0, echo), from);
  }

  // A broker PONG echoing `ts` (by default the last PING to the broker, or
  // the next tick's once that has been answered), listing `online` (the own
  // site added first) with `eps` as endpoint records.
  std::vector<uint8_t> broker_pong_packet(std::vector<uint8_t> online,
                                          std::vector<std::pair<uint8_t, SockAddr>> eps,
                                          std::optional<uint64_t> echo = {}) {
    const uint64_t ts = echo ? *echo : unanswered_ping_to(kBroker);
    online.insert(online.begin(), cfg.site);
    std::vector<uint8_t> pl(proto::kMaxBrokerPong - proto::kOverhead);
    proto::BrokerPongWriter pong(pl, ts, online);
    for (const auto& [site, addr] : eps) pong.add_record(site, addr);
    pl.resize(pong.size());
    return packet(proto::kind::kPong, 0, ++broker_seq, 0, pl);
  }
  void broker_pong(std::vector<uint8_t> online, std::vector<std::pair<uint8_t, SockAddr>> eps = {},
                   std::optional<uint64_t> ts = {}) {
    deliver(broker_pong_packet(online, eps, ts), kBroker);
  }
  // The broker's answer to the next tick's PING, `rtt` after it.
  void broker_pong_after(std::vector<uint8_t> online, util::Duration rtt) {
    next_tick();
    advance(rtt);
    broker_pong(online);
  }

  // A captured datagram on capture port `port`.
  void capture(uint16_t port, std::vector<uint8_t> datagram,
               const SockAddr& src = v4(127, 0, 0, 9, 9999)) {
    std::copy(datagram.begin(), datagram.end(), proto::capture_room(capture_buf).begin());
    core->on_captured(port, capture_buf, datagram.size(), src, now);
  }

  // One of the events that move the paths to sites 3, 7 and 9 or the
  // broker's address, drawn from `rng`: a path comes up, moves or is kept;
  // time passes (paths go down); the broker lists some of the sites; a
  // lookup ends at the old address or another; the broker is lost.
  void random_path_event(std::mt19937& rng) {
    const SockAddr kBroker2 = v4(192, 0, 2, 2, 40000);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint8_t sites[] = {3, 7, 9};
    const uint8_t site = sites[pick(3)];
    switch (pick(6)) {
      case 0:
      case 5: {
        const SockAddr from = v4(203, 0, 113, site, static_cast<uint16_t>(4000 + pick(2)));
        peer_ping(site, from);
        next_tick();
        peer_pong(site, from);
        break;
      }
      case 1:  // a path goes down after 1.5 s without PONGs
        advance(std::chrono::milliseconds(100 + pick(1000)));
        core->on_timers(now, wall);
        break;
      case 2: {
        std::vector<uint8_t> online;
        for (uint8_t s : sites) {
          if (pick(2) == 0) online.push_back(s);
        }
        const SockAddr at = core->broker_addr().value_or(kBroker);
        deliver(broker_pong_packet(online, {}, last_ping_to(at)), at);
        break;
      }
      case 3:
        lookup_result(pick(2) == 0 ? kBroker : kBroker2);
        break;
      case 4:  // long enough to lose the broker
        advance(std::chrono::milliseconds(3000));
        core->on_timers(now, wall);
        break;
    }
  }

  // Time passes as the loop lives it (support/wake.hpp).
  void run_for(util::Duration d) {
    wake_until(
        now, wall, now + d, [&] { return core->next_wake(); }, [&] { core->on_timers(now, wall); });
  }

  void advance(util::Duration d) {
    now += d;
    wall += static_cast<uint64_t>(d.count());
  }
  void advance_to(util::Instant at) { advance(at - now); }

  std::vector<std::string> lines() const { return sink.messages(); }
  // Messages since the last call.
  std::vector<std::string> take_lines() {
    auto m = sink.messages();
    sink.clear();
    return m;
  }

  edge::Config cfg;
  FakeIo io;
  CaptureSink sink;
  util::Log log{sink, &fixed_wall};
  util::Instant now = t0();
  util::Instant started = now;  // when the edge was made: its PING timestamps count from here
  uint64_t wall = wall_at_phase(20000);  // outside the punch window
  uint64_t broker_seq = 1000;
  std::array<uint64_t, 256> peer_seq{};
  std::set<uint64_t> answered;  // the stamps the PONGs above have echoed
  std::vector<uint8_t> capture_buf = std::vector<uint8_t>(proto::kRecvBufLen);
  std::optional<Edge> core;
};

}  // namespace nimbulink::test
