// A broker and two edges behind port-preserving NATs that track connections
// the way a Linux router does, on a virtual clock: a router that reboots
// (forgets its table and stays cut off for 2 s) must get its direct path back
// in the next punch window.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "edge/edge.hpp"
#include "support/capture_log.hpp"
#include "system/sim.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;
using edge::Mode;
using util::SockAddr;

// Masquerade for one inside host: a flow keeps the port of the host's latest
// mapping unless a live entry already holds that port towards the same
// remote (then it takes another), and only the remote a flow was opened to
// may answer on its port. Datagrams for no flow are taken by the router
// itself and leave an unanswered entry that holds their port.
class Nat {
 public:
  Nat(uint16_t inside_port, util::Ipv4 pub) : inside_port_(inside_port), pub_(pub) {}

  std::optional<SockAddr> out(const SockAddr& to, util::Instant now) {
    expire(now);
    if (cut) return std::nullopt;
    for (Entry& e : entries_) {
      if (e.outbound && e.remote == to) {
        e.last = now;
        return SockAddr::v4(pub_, e.port);
      }
    }
    uint16_t port = inside_port_;
    for (const Entry& e : entries_) {
      if (e.outbound) port = e.port;
    }
    while (taken(to, port)) port = next_port_++;
    entries_.push_back({to, port, true, false, now});
    return SockAddr::v4(pub_, port);
  }

  // True when the datagram reaches the inside host.
  bool in(const SockAddr& from, uint16_t port, util::Instant now) {
    expire(now);
    for (Entry& e : entries_) {
      if (e.remote == from && e.port == port) {
        e.last = now;
        e.replied = e.replied || e.outbound;
        return e.outbound;
      }
    }
    entries_.push_back({from, port, false, false, now});
    return false;
  }

  bool owns(const SockAddr& a) const { return a.is_v4() && a.ipv4() == pub_; }
  void flush() { entries_.clear(); }
  bool cut = false;

 private:
  struct Entry {
    SockAddr remote;
    uint16_t port;
    bool outbound;
    bool replied;
    util::Instant last;
  };
  bool taken(const SockAddr& remote, uint16_t port) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.remote == remote && e.port == port; });
  }
  void expire(util::Instant now) {
    std::erase_if(entries_,
                  [&](const Entry& e) { return now - e.last >= (e.replied ? 120s : 30s); });
  }

  uint16_t inside_port_;
  util::Ipv4 pub_;
  uint16_t next_port_ = 30000;
  std::vector<Entry> entries_;
};

class World;

class EdgeNode final : public edge::Io {
 public:
  EdgeNode(World& world, uint8_t site, util::Ipv4 pub, util::Instant now, uint64_t wall);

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
  void start_lookup() override {}

  int ups(std::string_view via) const { return sink.count("UP via " + std::string(via)); }
  bool said(std::string_view text) const { return sink.count(text) > 0; }

  World& world;
  Nat nat;
  int ttl = 64;
  CaptureSink sink;
  util::Log log{sink, &fixed_wall};
  std::optional<edge::Edge> core;
  std::vector<std::vector<uint8_t>> injected;
};

class World final : public broker::Sender {
 public:
  static inline const SockAddr kBroker = v4(198, 51, 100, 1, 40000);

  explicit World(uint64_t phase_ms)
      : wall(wall_at_phase(phase_ms)),
        broker(proto::Auth(kSimSecret), broker::Config{1, 0, false}, *this, broker_log, now, wall),
        a(*this, 1, {203, 0, 113, 10}, now, wall),
        b(*this, 2, {203, 0, 113, 20}, now, wall) {
    for (EdgeNode* e : {&a, &b}) e->core->on_lookup_result(kBroker, now);
  }

  int send_to(std::span<const uint8_t> d, const SockAddr& to) override {
    queue.push_back({kBroker, to, {d.begin(), d.end()}});
    return 0;
  }

  // A datagram from an edge: through its NAT, then (unless its TTL ends
  // before the core) towards the broker or the other NAT.
  void from_edge(EdgeNode& e, std::span<const uint8_t> p, const SockAddr& to) {
    std::optional<SockAddr> src = e.nat.out(to, now);
    if (!src || e.ttl <= 2) return;  // a TTL-2 punch dies at the first core router
    queue.push_back({*src, to, {p.begin(), p.end()}});
  }

  void deliver_all() {
    while (!queue.empty()) {
      Datagram d = std::move(queue.front());
      queue.pop_front();
      if (d.to == kBroker) {
        std::copy(d.bytes.begin(), d.bytes.end(), broker.recv_buffer().begin());
        broker.on_datagram(d.bytes.size(), d.from, now, wall);
        continue;
      }
      for (EdgeNode* e : {&a, &b}) {
        if (!e->nat.owns(d.to) || !e->nat.in(d.from, d.to.port, now)) continue;
        std::copy(d.bytes.begin(), d.bytes.end(), e->core->tunnel_buffer().begin());
        e->core->on_tunnel_datagram(d.bytes.size(), d.from, now, wall);
      }
    }
  }

  void run_for(util::Duration d) {
    for (util::Duration t{}; t < d; t += 10ms) {
      now += 10ms;
      wall += 10'000'000;
      for (EdgeNode* e : {&a, &b}) e->core->on_timers(now, wall);
      deliver_all();
      broker.after_drain(now);
    }
  }

  void broadcast(EdgeNode& from, std::vector<uint8_t> datagram) {
    std::copy(datagram.begin(), datagram.end(), from.core->capture_buffer().begin());
    from.core->on_captured(0, datagram.size(), v4(10, 1, 0, 7, 1234), now);
    deliver_all();
  }

  util::Instant now = t0();
  uint64_t wall;
  std::deque<Datagram> queue;
  CaptureSink broker_sink;
  util::Log broker_log{broker_sink, &fixed_wall};
  broker::Broker broker;
  EdgeNode a, b;
};

EdgeNode::EdgeNode(World& w, uint8_t site, util::Ipv4 pub, util::Instant now, uint64_t wall)
    : world(w), nat(50000, pub) {
  edge::Config c = sim_edge_config(site, Mode::P2p);
  c.punch_ttl = 2;
  core.emplace(c, proto::Auth(kSimSecret), std::vector<uint16_t>{c.capture.lo, c.capture.hi}, *this,
               log, now, wall);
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
