// A broker and two edges behind port-preserving NATs that track connections
// the way a Linux router does, on a virtual clock with wide-area delays:
// edges that meet inside a punch window must go direct without an early PING
// taking the far NAT's port, and a router that reboots or loses its table
// must get its direct path back within two windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "edge/edge.hpp"
#include "proto/wire.hpp"
#include "support/capture_log.hpp"
#include "support/recorder_io.hpp"
#include "system/sim.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;
using edge::Mode;
using util::SockAddr;

// Masquerade for one inside host: a flow keeps the port of the newest
// mapping of its source unless a live entry already holds that port towards
// the same remote (then it takes another), and only the remote a flow was
// opened to may answer on its port. Datagrams for no flow are taken by the
// router itself and leave an unanswered entry that holds their port. As in
// Linux, an entry that timed out stays in the table until a datagram of its
// own flow meets it or the collector passes, up to a minute later; until then
// it still lends its port to its source's new flows. The host's socket may
// move to another port (a restarted edge): the old socket's entries stay,
// and what they let in finds no socket.
class Nat {
 public:
  Nat(uint16_t inside_port, util::Ipv4 pub) : inside_port_(inside_port), pub_(pub) {}

  std::optional<SockAddr> out(const SockAddr& to, util::Instant now) {
    collect(now);
    if (cut) return std::nullopt;
    if (open) return SockAddr::v4(pub_, inside_port_);
    if (Entry* e = flow_to(to, now)) {
      e->last = now;
      return SockAddr::v4(pub_, e->port);
    }
    uint16_t port = inside_port_;
    for (const Entry& e : entries_) {
      if (e.outbound && e.inside == inside_port_ && !inside_port_first) port = e.port;
    }
    if (random_ports) port = next_port_++;
    while (taken(to, port, now)) port = next_port_++;
    entries_.push_back({to, port, inside_port_, true, false, now});
    return SockAddr::v4(pub_, port);
  }

  // A datagram towards `to` that ends at this router (its time-to-live runs
  // out here): it meets its flow's entry, if any, and opens none.
  void out_to_router(const SockAddr& to, util::Instant now) {
    collect(now);
    if (Entry* e = flow_to(to, now)) e->last = now;
  }

  // True when the datagram reaches the inside host's socket.
  bool in(const SockAddr& from, uint16_t port, util::Instant now) {
    if (open) return !cut && port == inside_port_;
    collect(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->remote != from || it->port != port) continue;
      if (timed_out(*it, now)) {
        entries_.erase(it);
        break;
      }
      it->last = now;
      it->replied = it->replied || it->outbound;
      return it->outbound && it->inside == inside_port_;
    }
    entries_.push_back({from, port, 0, false, false, now});
    return false;
  }

  bool owns(const SockAddr& a) const { return a.is_v4() && a.ipv4() == pub_; }
  void flush() { entries_.clear(); }
  // The inside host's socket is now on `port`.
  void rebind(uint16_t port) { inside_port_ = port; }
  uint16_t inside_port() const { return inside_port_; }
  bool cut = false;
  // Each new flow tries the inside host's own port first, whatever the host's
  // other mappings hold (the other way a port-preserving router may choose).
  bool inside_port_first = false;
  // Each new flow gets a port of its own.
  bool random_ports = false;
  // No NAT at all: the host's own address is public, and nothing is filtered.
  bool open = false;

 private:
  struct Entry {
    SockAddr remote;
    uint16_t port;
    uint16_t inside;  // the inside host's port (of outbound entries)
    bool outbound;
    bool replied;
    util::Instant last;
  };
  static util::Duration timeout(const Entry& e) { return e.replied ? 120s : 30s; }
  static bool timed_out(const Entry& e, util::Instant now) { return now - e.last >= timeout(e); }
  // The live flow of the host's socket towards `to`; one that timed out is
  // removed on the way.
  Entry* flow_to(const SockAddr& to, util::Instant now) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->outbound || it->remote != to || it->inside != inside_port_) continue;
      if (!timed_out(*it, now)) return &*it;
      entries_.erase(it);
      return nullptr;
    }
    return nullptr;
  }
  bool taken(const SockAddr& remote, uint16_t port, util::Instant now) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.remote == remote && e.port == port && !timed_out(e, now);
    });
  }
  // The collector: entries a minute past their time-out are gone.
  void collect(util::Instant now) {
    std::erase_if(entries_, [&](const Entry& e) { return now - e.last >= timeout(e) + 60s; });
  }

  uint16_t inside_port_;
  util::Ipv4 pub_;
  uint16_t next_port_ = 30000;
  std::vector<Entry> entries_;
};

// Where the world starts on the punch cycle, when each edge starts after
// that, and the one-way delay of each uplink (a datagram between two hosts
// takes the sum of theirs).
struct Layout {
  uint64_t phase_ms = 0;
  util::Duration start_a{}, start_b{};
  util::Duration up_a{}, up_b{}, up_broker{};
  // Each datagram's delay varies by up to this either way (seeded), so that
  // datagrams may overtake each other.
  util::Duration jitter{};
  unsigned seed = 0;
  Mode mode = Mode::P2p;
  // A third edge, behind a NAT that gives every flow a port of its own: the
  // other two punch it in every window, and it never answers.
  bool third_site = false;
  // Three sites that can all go direct: site 1 not behind a NAT, and site 3
  // behind a port-preserving one as site 2 is (in place of `third_site`).
  bool trio = false;
};

class World;

class EdgeNode final : public test::RecorderIo {
 public:
  EdgeNode(World& world, uint8_t site, util::Ipv4 pub, util::Duration start_at,
           util::Duration uplink)
      : world(world), site(site), nat(50000, pub), start_at(start_at), uplink(uplink) {}

  void start(util::Instant now, uint64_t wall, Mode mode);
  // A new process, its socket on the next port; the router keeps the old
  // socket's entries.
  void restart(util::Instant now, uint64_t wall, Mode mode) {
    core.reset();
    nat.rebind(nat.inside_port() + 1);
    start(now, wall, mode);
  }

  int send_tunnel(std::span<const uint8_t> p, const SockAddr& to) override;
  int send_inject(std::span<const uint8_t> d, const SockAddr&) override {
    injected.emplace_back(d.begin(), d.end());
    return 0;
  }
  int set_tunnel_ttl(int t) override {
    ttl = t;
    return 0;
  }
  Opened open_tunnel(const SockAddr&) override { return {0, 64}; }
  bool start_lookup() override { return true; }  // the result is handed over at once

  int ups(std::string_view via) const { return sink.count("UP via " + std::string(via)); }
  bool said(std::string_view text) const { return sink.count(text) > 0; }
  const edge::Peer* peer(int s) const {
    if (!core) return nullptr;
    for (const edge::Peer& p : core->peers()) {
      if (p.site == s) return &p;
    }
    return nullptr;
  }
  const edge::Peer* other() const { return peer(3 - site); }
  bool direct() const { return other() && other()->direct_up(); }
  bool direct_to(const EdgeNode& e) const { return peer(e.site) && peer(e.site)->direct_up(); }
  bool knows_other() const { return other() && other()->endpoint; }

  World& world;
  const uint8_t site;
  Nat nat;
  const util::Duration start_at;
  const util::Duration uplink;
  int ttl = 64;
  CaptureSink sink;
  util::Log log{sink, &fixed_wall};
  std::optional<edge::Edge> core;
  std::vector<std::vector<uint8_t>> injected;
  std::vector<util::Instant> numbered;  // when each numbered datagram was captured
};

class World final : public util::Sender {
 public:
  static inline const SockAddr kBroker = v4(198, 51, 100, 1, 40000);

  explicit World(Layout layout)
      : wall(wall_at_phase(layout.phase_ms)),
        up_broker(layout.up_broker),
        broker(proto::Auth(kSimSecret), broker::Config{1, 0, false}, *this, broker_log, now, wall),
        a(*this, 1, {203, 0, 113, 10}, layout.start_a, layout.up_a),
        b(*this, 2, {203, 0, 113, 20}, layout.start_b, layout.up_b),
        c(*this, 3, {203, 0, 113, 30}, 0ms, 50ms),
        nodes_(layout.third_site || layout.trio ? std::vector<EdgeNode*>{&a, &b, &c}
                                                : std::vector<EdgeNode*>{&a, &b}),
        jitter_(layout.jitter),
        mode_(layout.mode),
        rng_(layout.seed) {
    c.nat.random_ports = !layout.trio;
    a.nat.open = layout.trio;
    start_due();
  }
  // Both edges start at `phase_ms`, with no delays.
  explicit World(uint64_t phase_ms) : World(Layout{phase_ms}) {}

  int send(std::span<const uint8_t> d, const util::SendAddr& dest) override {
    const SockAddr& to = dest.addr;
    EdgeNode* e = owner(to);
    post(kBroker, to, d, up_broker + (e ? e->uplink : util::Duration{}));
    return 0;
  }

  // A datagram from an edge: through its NAT, then (unless its TTL ends
  // before the core) towards the broker or the other NAT.
  void from_edge(EdgeNode& e, std::span<const uint8_t> p, const SockAddr& to) {
    if (e.ttl <= 1) return e.nat.out_to_router(to, now);
    std::optional<SockAddr> src = e.nat.out(to, now);
    if (!src || e.ttl <= 2) return;  // a TTL-2 punch dies at the first core router
    EdgeNode* far = owner(to);
    post(*src, to, p, e.uplink + (far ? far->uplink : up_broker));
  }

  // Runs for `d` of virtual time in 1 ms steps: edges start when due, their
  // timers run, datagrams arrive when their delay is over. With `traffic`,
  // each edge captures a numbered datagram every 100 ms.
  void run_for(util::Duration d) {
    for (util::Duration t{}; t < d; t += 1ms) {
      now += 1ms;
      wall += 1'000'000;
      start_due();
      for (EdgeNode* e : nodes_) {
        if (e->core) e->core->on_timers(now, wall);
      }
      if (traffic && (now - t0()) % 100ms == 0ms) {
        for (EdgeNode* e : {&a, &b}) {
          if (e->core) send_numbered(*e);
        }
      }
      deliver_due();
      broker.after_drain(now);
      watch();
    }
  }

  void broadcast(EdgeNode& from, std::vector<uint8_t> datagram) {
    capture(from, std::move(datagram));
    deliver_due();
  }

  // How many of the datagrams that `from` captured in [t, end) the other
  // edge never injected.
  std::size_t lost(const EdgeNode& from, util::Instant t, util::Instant end) const {
    const EdgeNode& to = &from == &a ? b : a;
    std::vector<bool> got(from.numbered.size());
    for (const auto& d : to.injected) {
      if (d.size() == 3 && d[0] == from.site) got.at(proto::get_u16(d.data() + 1)) = true;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      n += from.numbered[i] >= t && from.numbered[i] < end && !got[i];
    }
    return n;
  }

  // Seconds into the punch cycle.
  double phase_s() const { return static_cast<double>((wall / 1000000) % 45000) / 1000.0; }
  bool direct() const { return a.direct() && b.direct(); }
  static bool direct(const EdgeNode& x, const EdgeNode& y) {
    return x.direct_to(y) && y.direct_to(x);
  }
  void restart(EdgeNode& e) { e.restart(now, wall, mode_); }

  util::Instant now = t0();
  uint64_t wall;
  const util::Duration up_broker;
  bool traffic = false;
  // Datagrams for which it says true, by their source, destination and
  // kind, are lost on the way.
  std::function<bool(const SockAddr& from, const SockAddr& to, uint8_t kind)> drop;
  // When both edges first knew each other's endpoint, and when both were
  // last seen turning direct.
  std::optional<util::Instant> known_at, direct_at;
  CaptureSink broker_sink;
  util::Log broker_log{broker_sink, &fixed_wall};
  broker::Broker broker;
  EdgeNode a, b, c;

 private:
  EdgeNode* owner(const SockAddr& to) {
    for (EdgeNode* e : nodes_) {
      if (e->nat.owns(to)) return e;
    }
    return nullptr;
  }
  void post(const SockAddr& from, const SockAddr& to, std::span<const uint8_t> p,
            util::Duration delay) {
    const uint8_t kind = p[proto::kOffVersionKind] & 0x0f;  // the low nibble
    if (drop && drop(from, to, kind)) return;
    if (jitter_ > util::Duration{}) {
      std::uniform_int_distribution<int64_t> spread(-jitter_.count(), jitter_.count());
      delay += util::Duration(spread(rng_));
    }
    queue_.emplace(now + delay, Datagram{from, to, {p.begin(), p.end()}});
  }
  void start_due() {
    for (EdgeNode* e : nodes_) {
      if (!e->core && now - t0() >= e->start_at) e->start(now, wall, mode_);
    }
  }
  void send_numbered(EdgeNode& from) {
    std::vector<uint8_t> d(3);
    d[0] = from.site;
    proto::put_u16(d.data() + 1, static_cast<uint16_t>(from.numbered.size()));
    from.numbered.push_back(now);
    capture(from, d);
  }
  void capture(EdgeNode& from, std::vector<uint8_t> datagram) {
    std::vector<uint8_t> buf(proto::kRecvBufLen);
    std::copy(datagram.begin(), datagram.end(), proto::capture_room(buf).begin());
    from.core->on_captured(from.core->config().capture.lo, buf, datagram.size(),
                           v4(10, from.site, 0, 7, 1234), now);
  }
  void deliver_due() {
    while (!queue_.empty() && queue_.begin()->first <= now) {
      Datagram d = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      if (d.to == kBroker) {
        broker.on_datagram(d.bytes, d.from, now, wall);
        continue;
      }
      EdgeNode* e = owner(d.to);
      if (!e || !e->core || !e->nat.in(d.from, d.to.port, now)) continue;
      e->core->on_tunnel_datagram(d.bytes, d.from, now, wall);
    }
  }
  void watch() {
    if (!known_at && a.knows_other() && b.knows_other()) known_at = now;
    if (!direct()) {
      direct_at.reset();
    } else if (!direct_at) {
      direct_at = now;
    }
  }

  const std::vector<EdgeNode*> nodes_;  // the edges of this world
  const util::Duration jitter_;
  const Mode mode_;
  std::mt19937 rng_;
  std::multimap<util::Instant, Datagram> queue_;  // by arrival; equal times in sending order
};

void EdgeNode::start(util::Instant now, uint64_t wall, Mode mode) {
  edge::Config c = sim_edge_config(site, mode);
  c.punch_ttl = 2;
  core.emplace(c, proto::Auth(kSimSecret), std::vector<uint16_t>{c.capture.lo, c.capture.hi}, *this,
               log, now, wall);
  core->on_lookup_result(World::kBroker, now);
}

int EdgeNode::send_tunnel(std::span<const uint8_t> p, const SockAddr& to) {
  world.from_edge(*this, p, to);
  return 0;
}

TEST(NatRebinding, RebootedRouterGetsItsDirectPathBackInTheNextWindow) {
  World w(40000);  // 5 s before a window
  w.run_for(7s);
  ASSERT_EQ(w.a.ups("203.0.113.20:50000"), 1);
  ASSERT_EQ(w.b.ups("203.0.113.10:50000"), 1);

  // Just after the window, site 1's router reboots: its table is gone and its
  // LAN is cut off for 2 s, while site 2's keep-alives keep arriving.
  w.run_for(8200ms);
  w.a.nat.flush();
  w.a.nat.cut = true;
  w.run_for(2s);
  w.a.nat.cut = false;
  EXPECT_TRUE(w.a.said("DIRECT path to site 2 DOWN"));
  EXPECT_TRUE(w.b.said("DIRECT path to site 1 DOWN"));

  // The relay carries the traffic at once.
  w.run_for(1s);
  w.broadcast(w.a, {7});
  ASSERT_EQ(w.b.injected.size(), 1u);
  EXPECT_EQ(w.b.core->stats().rx_relay, 1u);

  // Nothing pings the forgotten mappings, so the router's stale entries have
  // expired when the next window opens 35 s after the reboot.
  w.run_for(31s);
  EXPECT_EQ(w.a.ups("203.0.113.20:50000"), 1);
  w.run_for(3s);
  EXPECT_EQ(w.a.ups("203.0.113.20:50000"), 2);
  EXPECT_EQ(w.b.ups("203.0.113.10:50000"), 2);
  w.broadcast(w.a, {8});
  ASSERT_EQ(w.b.injected.size(), 2u);
  EXPECT_EQ(w.b.core->stats().rx_direct, 1u);
}

}  // namespace
}  // namespace nimbulink::test

namespace nimbulink::test {
namespace {

using Seconds = std::chrono::duration<double>;

// The cycle (0 for the first, from the world's start) and the phase in
// seconds of a moment of a world that started at `start_phase_ms`.
std::pair<int, double> cycle_and_phase(uint64_t start_phase_ms, util::Instant at) {
  const double s = static_cast<double>(start_phase_ms) / 1000 + Seconds(at - t0()).count();
  const int cycle = static_cast<int>(s / 45);
  return {cycle, s - 45.0 * cycle};
}

// Two edges that meet inside a window, wherever in it, and in either order
// of learning: the first to learn of the other has to hold its normal PINGs
// back until the other has punched, or its PING reaches the far NAT first
// and takes the port the broker reported there.
struct MeetCase {
  uint64_t phase_ms;  // when the first edge starts
  int late_site;      // the edge that starts `lag` later (and learns first)
  util::Duration lag;
  int lost_pongs;  // broker PONGs lost to the other edge once the broker knows both
  int window;      // 0: direct in the window they meet in (or the next one to
                   // open), 1: in the one after
};
void PrintTo(const MeetCase& c, std::ostream* os) {
  *os << "start at phase " << c.phase_ms << " ms, site " << c.late_site << " "
      << util::whole_millis(c.lag) << " ms later, " << c.lost_pongs << " broker PONGs lost";
}
std::string meet_case_name(const ::testing::TestParamInfo<MeetCase>& info) {
  const MeetCase& c = info.param;
  return "Phase" + std::to_string(c.phase_ms) + "Site" + std::to_string(c.late_site) + "Lag" +
         std::to_string(util::whole_millis(c.lag)) + "Lost" + std::to_string(c.lost_pongs);
}

class NatMeeting : public ::testing::TestWithParam<MeetCase> {};

TEST_P(NatMeeting, PairGoesDirectInTheFirstWindowWithTimeForIt) {
  const MeetCase& c = GetParam();
  Layout l{c.phase_ms, 0ms, 0ms, 20ms, 60ms, 5ms};
  (c.late_site == 1 ? l.start_a : l.start_b) = c.lag;
  World w(l);
  w.traffic = true;
  EdgeNode& other = c.late_site == 1 ? w.b : w.a;
  const uint8_t late_site = static_cast<uint8_t>(c.late_site);
  int lost = 0;
  w.drop = [&](const SockAddr& from, const SockAddr& to, uint8_t kind) {
    if (kind == proto::kind::kPong && from == World::kBroker && other.nat.owns(to) &&
        w.broker.site(late_site).online && lost < c.lost_pongs) {
      ++lost;
      return true;
    }
    return false;
  };
  w.run_for(100s);

  ASSERT_TRUE(w.known_at && w.direct_at);
  auto [known_cycle, known_phase] = cycle_and_phase(c.phase_ms, *w.known_at);
  auto [cycle, phase] = cycle_and_phase(c.phase_ms, *w.direct_at);
  // The window they meet in, or the next if they meet outside one.
  const int first = known_cycle + (known_phase < 10 ? 0 : 1);
  EXPECT_EQ(cycle, first + c.window) << "met at phase " << known_phase;
  EXPECT_LT(phase, 10.0);
  // Each came up once, on the port the broker reported: no PING took it.
  EXPECT_EQ(w.a.sink.count("UP via"), 1);
  EXPECT_EQ(w.a.ups("203.0.113.20:50000"), 1);
  EXPECT_EQ(w.b.ups("203.0.113.10:50000"), 1);
  // The relay carried everything until then, and the direct path since.
  EXPECT_EQ(w.lost(w.a, t0() + 1s, w.now - 1s), 0u);
  EXPECT_EQ(w.lost(w.b, t0() + 1s, w.now - 1s), 0u);
  EXPECT_GT(w.b.core->stats().rx_direct, 0u);
}

INSTANTIATE_TEST_SUITE_P(Phases, NatMeeting,
                         ::testing::Values(
                             // Before the window: as ever, both punch from its opening.
                             MeetCase{43000, 2, 100ms, 0, 0}, MeetCase{43000, 1, 100ms, 0, 0},
                             // In its first second, its middle, and late but with time left.
                             MeetCase{500, 2, 100ms, 0, 0}, MeetCase{500, 1, 350ms, 0, 0},
                             MeetCase{2000, 2, 100ms, 0, 0}, MeetCase{2000, 1, 100ms, 0, 0},
                             MeetCase{5000, 2, 250ms, 0, 0}, MeetCase{5000, 1, 400ms, 0, 0},
                             MeetCase{7000, 2, 100ms, 0, 0}, MeetCase{7000, 1, 300ms, 0, 0},
                             // A lost broker PONG delays the second to learn by a ping interval.
                             MeetCase{2000, 2, 100ms, 1, 0}, MeetCase{5000, 1, 200ms, 2, 0},
                             // Near its end: no time left, so the next window.
                             MeetCase{9000, 2, 100ms, 0, 1}, MeetCase{9000, 1, 100ms, 0, 1}),
                         meet_case_name);

// Flushes the router of `site` at `phase_ms`, one cycle after the pair went
// direct, and runs on to the end of the second window that opens after the
// flush: when the flush was, and when the direct path went down, if it did.
std::pair<util::Instant, std::optional<util::Instant>> flush_at_phase(World& w, int site,
                                                                      uint64_t phase_ms) {
  w.run_for(std::chrono::milliseconds(40000 + phase_ms));
  (site == 1 ? w.a : w.b).nat.flush();
  const util::Instant flushed = w.now;
  std::optional<util::Instant> down;
  const uint64_t to_end = (45000 - phase_ms) + (phase_ms < 10000 ? 45000 : 0) + 55000;
  for (util::Duration t{}; t < std::chrono::milliseconds(to_end); t += 1ms) {
    w.run_for(1ms);
    if (!down && !w.direct()) down = w.now;
  }
  return {flushed, down};
}

// A router that loses its connection table while its site's path is direct
// and DATA and keep-alives flow both ways. The peer's keep-alives (or the
// site's own, from the port the router picks next) can reach a router before
// its site's packets leave, which moves the site's mappings onto other ports
// and leaves unanswered entries that the next window's punches may run into;
// in both mode the broker's relayed copies race the site's own packets to the
// flushed router too, so its public endpoint moves as well, and jitter
// reorders them. The pair is direct again within two windows of the flush,
// whatever the order, and the relay carries the traffic meanwhile.
//
// Also beside a third site that the pair punches in every window and that
// never answers (it sits behind a NAT with random ports). When a punch of the
// flushed site's peer is moved onto another port (an unanswered entry from
// the flushed site's last packets holds the one it needs), its flow to the
// third site takes that port too, and the two flows' timed-out entries would
// lend it to each other window after window, long after the entry that moved
// the first has gone.
struct FlowingFlushCase {
  int site;
  uint64_t phase_ms;
  unsigned seed;
  bool inside_port_first;  // the NATs' port choice (Nat::inside_port_first)
  bool third_site = false;
  Mode mode = Mode::Both;
  util::Duration jitter = 10ms;
};
void PrintTo(const FlowingFlushCase& c, std::ostream* os) {
  *os << "router of site " << c.site << " flushed at phase " << c.phase_ms << " ms, seed " << c.seed
      << (c.inside_port_first ? ", inside port first" : "")
      << (c.third_site ? ", beside a site that never answers" : "")
      << (c.mode == Mode::P2p ? ", p2p" : "") << (c.jitter == 0ms ? ", no jitter" : "");
}

class NatFlowingFlush : public ::testing::TestWithParam<FlowingFlushCase> {};

TEST_P(NatFlowingFlush, PairIsDirectAgainWithinTwoWindows) {
  const FlowingFlushCase& c = GetParam();
  Layout l{40000, 0ms, 0ms, 20ms, 60ms, 5ms};
  l.jitter = c.jitter;
  l.seed = c.seed;
  l.mode = c.mode;
  l.third_site = c.third_site;
  World w(l);
  w.a.nat.inside_port_first = w.b.nat.inside_port_first = c.inside_port_first;
  w.traffic = true;
  w.run_for(10s);
  ASSERT_TRUE(w.direct());
  const auto [flushed, down] = flush_at_phase(w, c.site, c.phase_ms);
  ASSERT_TRUE(down) << "the flush did not take the path down";
  EXPECT_TRUE(w.direct()) << "a: " << w.a.sink.messages().back()
                          << "\nb: " << w.b.sink.messages().back();
  ASSERT_TRUE(w.direct_at);
  EXPECT_LT(cycle_and_phase(40000, *w.direct_at).second, 10.0);
  // The broker's copies carry everything once the flushed router has its
  // site's flow to the broker again.
  EXPECT_EQ(w.lost(w.a, flushed + 2s, w.now - 1s), 0u);
  EXPECT_EQ(w.lost(w.b, flushed + 2s, w.now - 1s), 0u);
}

std::vector<FlowingFlushCase> flowing_flush_cases() {
  std::vector<FlowingFlushCase> cases;
  for (bool inside_first : {false, true}) {
    for (int site : {1, 2}) {
      for (uint64_t phase : {5150, 20150, 36200, 40150}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
          cases.push_back({site, phase, seed, inside_first});
        }
      }
    }
  }
  for (int site : {1, 2}) {
    for (uint64_t phase : {5150, 15150, 20150, 28150, 36200}) {
      for (unsigned seed = 1; seed <= 2; ++seed) cases.push_back({site, phase, seed, false, true});
    }
  }
  // In p2p mode, no copies through the broker, and in order.
  for (int site : {1, 2}) {
    for (uint64_t phase : {5150, 12150, 25150, 40150}) {
      cases.push_back({site, phase, 0, false, false, Mode::P2p, 0ms});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Orders, NatFlowingFlush, ::testing::ValuesIn(flowing_flush_cases()),
                         [](const ::testing::TestParamInfo<FlowingFlushCase>& info) {
                           return "Site" + std::to_string(info.param.site) + "Phase" +
                                  std::to_string(info.param.phase_ms) + "Seed" +
                                  std::to_string(info.param.seed) +
                                  (info.param.inside_port_first ? "InsideFirst" : "") +
                                  (info.param.third_site ? "BesideSilentSite" : "") +
                                  (info.param.mode == Mode::P2p ? "P2pInOrder" : "");
                         });

// Edges that restart from a new port, among three sites in both mode that
// can all go direct: site 1 is not behind a NAT, sites 2 and 3 are behind
// port-preserving ones. A restarted site knows its peers' endpoints from its
// first broker PONG, while their direct paths to its old port stay up for a
// time-out, and it punches them after `punch_wait`: inside a window, its
// PINGs can reach a peer's router before the peer has sent to its new port.
// The entry they leave holds the port the peer's own punches need, and the
// router maps them onto another port, which it then hands to all the peer's
// later flows: site 1 answers from wherever it is punched, so that flow
// lives, and when a port-preserving site restarts later, the peer punches it
// from a port that the broker never saw. Every pair is direct again within
// two windows of each restart.
struct RestartCase {
  uint64_t first_ms;   // site 1 restarts at this phase, once all are direct
  uint64_t second_ms;  // and site 3 at this phase, after that
  int lost_pongs;      // broker PONGs to site 2 lost after site 1's restart
  unsigned seed;
};
void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << "site 1 restarts at phase " << c.first_ms << " ms, site 3 at " << c.second_ms << " ms, "
      << c.lost_pongs << " broker PONGs lost, seed " << c.seed;
}

uint64_t phase_ms(const World& w) {
  return (w.wall / 1000000) % 45000;
}

// Runs to the next moment at `phase` of the cycle.
void run_to_phase(World& w, uint64_t phase) {
  const uint64_t d = (phase + 45000 - phase_ms(w)) % 45000;
  w.run_for(std::chrono::milliseconds(d == 0 ? 45000 : d));
}

// Runs to the end of the second window that opens from now on.
void run_two_windows(World& w) {
  w.run_for(std::chrono::milliseconds(45000 - phase_ms(w) + 55000));
}

// Every site's lines about paths and endpoints, for a failure's message.
std::string paths_of(const World& w) {
  std::string out;
  for (const EdgeNode* e : {&w.a, &w.b, &w.c}) {
    for (const std::string& m : e->sink.messages()) {
      if (m.find("DIRECT") != std::string::npos || m.find("endpoint") != std::string::npos) {
        out += "site " + std::to_string(e->site) + ":" + m + "\n";
      }
    }
  }
  return out;
}

class NatRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(NatRestart, PairsAreDirectAgainWithinTwoWindows) {
  const RestartCase& c = GetParam();
  Layout l{40000, 0ms, 0ms, 20ms, 30ms, 5ms};
  l.jitter = 10ms;
  l.seed = c.seed;
  l.mode = Mode::Both;
  l.trio = true;
  World w(l);
  w.traffic = true;
  const auto all_direct = [&] {
    return World::direct(w.a, w.b) && World::direct(w.a, w.c) && World::direct(w.b, w.c);
  };
  w.run_for(10s);
  ASSERT_TRUE(all_direct());

  run_to_phase(w, c.first_ms);
  w.restart(w.a);
  int lost = 0;
  w.drop = [&](const SockAddr& from, const SockAddr& to, uint8_t kind) {
    if (kind != proto::kind::kPong || from != World::kBroker || !w.b.nat.owns(to)) return false;
    if (lost == c.lost_pongs) return false;
    ++lost;
    return true;
  };
  run_two_windows(w);
  EXPECT_TRUE(all_direct()) << "after site 1's restart\n" << paths_of(w);

  run_to_phase(w, c.second_ms);
  w.restart(w.c);
  run_two_windows(w);
  EXPECT_TRUE(all_direct()) << "after site 3's restart\n" << paths_of(w);
}

std::vector<RestartCase> restart_cases() {
  std::vector<RestartCase> cases;
  // In a window's first second, early in it and in its middle; site 3
  // restarts in a later window or between windows.
  for (uint64_t first : {550, 2150, 5150}) {
    for (uint64_t second : {2150, 20150}) {
      for (unsigned seed = 1; seed <= 2; ++seed) cases.push_back({first, second, 0, seed});
    }
  }
  // Late in a window and between windows: its PINGs come too late, or not in
  // a window at all.
  for (uint64_t first : {8150, 20150}) cases.push_back({first, 20150, 0, 1});
  // Site 2 learns of site 1's new port up to two ping intervals late.
  cases.push_back({2150, 20150, 1, 1});
  cases.push_back({5150, 20150, 2, 1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Phases, NatRestart, ::testing::ValuesIn(restart_cases()),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                           const RestartCase& c = info.param;
                           return "First" + std::to_string(c.first_ms) + "Second" +
                                  std::to_string(c.second_ms) + "Lost" +
                                  std::to_string(c.lost_pongs) + "Seed" + std::to_string(c.seed);
                         });

}  // namespace
}  // namespace nimbulink::test
