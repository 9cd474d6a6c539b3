// A broker and two edges joined by an in-memory network on a virtual clock:
// rendezvous, relay, hole punching, direct paths and fallback, in
// milliseconds of real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "edge/edge.hpp"
#include "support/capture_log.hpp"
#include "support/recorder_io.hpp"
#include "system/sim.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;
using edge::Mode;
using util::SockAddr;

// Instant delivery, with links that can be cut.
class Network {
 public:
  // Cuts are judged when a datagram is sent, so one already queued still arrives after its link is
  // cut. With cut_direct set, a datagram passes only if one end has the broker's port: 50000 to
  // 40000 goes through, 50000 to 50000 is dropped.
  void send(const SockAddr& from, const SockAddr& to, std::span<const uint8_t> bytes) {
    if (cut(from) || cut(to)) return;
    if (cut_direct && from.port != kBrokerPort && to.port != kBrokerPort) return;
    queue.push_back({from, to, {bytes.begin(), bytes.end()}});
  }
  bool cut(const SockAddr& a) const { return std::find(down.begin(), down.end(), a) != down.end(); }

  static constexpr uint16_t kBrokerPort = 40000;
  std::deque<Datagram> queue;
  std::vector<SockAddr> down;  // hosts that vanished
  bool cut_direct = false;     // edges cannot reach each other
};

class BrokerNode final : public util::Sender {
 public:
  BrokerNode(Network& net, util::Instant now, uint64_t wall)
      : net_(net),
        core(proto::Auth(kSimSecret), broker::Config{1, 0, false}, *this, log, now, wall) {}
  int send(std::span<const uint8_t> d, const util::SendAddr& to) override {
    net_.send(addr, to.addr, d);
    return 0;
  }
  const SockAddr addr = v4(198, 51, 100, 1, Network::kBrokerPort);

 private:
  Network& net_;

 public:
  // The order matters: members are built in the order they are declared, and core is handed log,
  // which in turn writes to sink.
  CaptureSink sink;
  util::Log log{sink, &fixed_wall};
  broker::Broker core;
};

class EdgeNode final : public test::RecorderIo {
 public:
  EdgeNode(Network& net, uint8_t site, SockAddr addr, Mode mode, util::Instant now, uint64_t wall)
      : addr(addr), net_(net) {
    edge::Config c = sim_edge_config(site, mode);
    // Built in the constructor body because the capture ports come from the configuration: 5000
    // and 5001 for site 1, 6000 and 6001 for site 2.
    core.emplace(c, proto::Auth(kSimSecret), std::vector<uint16_t>{c.capture.lo, c.capture.hi},
                 *this, log, now, wall);
  }

  int send_tunnel(std::span<const uint8_t> p, const SockAddr& to) override {
    net_.send(addr, to, p);
    return 0;
  }
  int send_inject(std::span<const uint8_t> d, const SockAddr&) override {
    injected.emplace_back(d.begin(), d.end());
    return 0;
  }
  int set_tunnel_ttl(int) override { return 0; }
  Opened open_tunnel(const SockAddr&) override { return {0, 64}; }
  // Only records the request; the fixture's start() supplies the answer through on_lookup_result.
  bool start_lookup() override {
    lookup_started = true;
    return true;
  }

  bool said(std::string_view text) const { return sink.count(text) > 0; }

  const SockAddr addr;
  CaptureSink sink;
  util::Log log{sink, &fixed_wall};
  std::optional<edge::Edge> core;
  std::vector<std::vector<uint8_t>> injected;
  bool lookup_started = false;

 private:
  Network& net_;
};

class Simulation : public ::testing::Test {
 protected:
  // Both edges start at `phase_ms` of the punch cycle.
  void start(Mode mode, uint64_t phase_ms) {
    // Set before the nodes are built, since each takes the wall time in its constructor; the
    // broker comes before the lookup results, which carry its address.
    wall = wall_at_phase(phase_ms);
    broker = std::make_unique<BrokerNode>(net, now, wall);
    a = std::make_unique<EdgeNode>(net, 1, v4(203, 0, 113, 10, 50000), mode, now, wall);
    b = std::make_unique<EdgeNode>(net, 2, v4(203, 0, 113, 20, 50000), mode, now, wall);
    for (EdgeNode* e : {a.get(), b.get()}) e->core->on_lookup_result(broker->addr, now);
  }

  // Runs until the queue is empty, including whatever the handlers send meanwhile, so a whole
  // exchange of requests and answers takes no virtual time. A datagram to an address that no node
  // has is discarded.
  void deliver_all() {
    while (!net.queue.empty()) {
      Datagram d = std::move(net.queue.front());
      net.queue.pop_front();
      if (d.to == broker->addr) {
        broker->core.on_datagram(d.bytes, d.from, now, wall);
        continue;
      }
      for (EdgeNode* e : {a.get(), b.get()}) {
        if (!(d.to == e->addr)) continue;
        e->core->on_tunnel_datagram(d.bytes, d.from, now, wall);
      }
    }
  }

  // Runs the loops for `d` of virtual time in 10 ms steps.
  void run_for(util::Duration d) {
    // A duration that is not a multiple of 10 ms is rounded up: 15 ms takes two steps.
    for (util::Duration t{}; t < d; t += 10ms) {
      now += 10ms;
      // Nanoseconds, the same 10 ms as the step of `now`, so the punch phase moves in step with
      // the timers.
      wall += 10'000'000;
      for (EdgeNode* e : {a.get(), b.get()}) {
        // A cut edge gets no timer calls either, as if its process had gone.
        if (!net.cut(e->addr)) e->core->on_timers(now, wall);
      }
      deliver_all();
      broker->core.after_drain(now);
    }
  }

  // A broadcast captured at `from`'s port 5000.
  void broadcast(EdgeNode& from, std::vector<uint8_t> datagram) {
    // The core gets a full-size receive buffer with the payload at capture_room, so the payload's
    // length is passed separately.
    std::vector<uint8_t> buf(proto::kRecvBufLen);
    std::copy(datagram.begin(), datagram.end(), proto::capture_room(buf).begin());
    from.core->on_captured(from.core->config().capture.lo, buf, datagram.size(),
                           v4(10, 1, 0, 7, 1234), now);
    deliver_all();
  }

  // Declared before the nodes and so destroyed after them, because they hold references to it.
  Network net;
  util::Instant now = t0();
  uint64_t wall = 0;
  std::unique_ptr<BrokerNode> broker;
  std::unique_ptr<EdgeNode> a, b;
};

TEST_F(Simulation, EdgesMeetAtTheBrokerAndRelayBeforeTheWindow) {
  // The next window opens at phase 45000; after 1 s the phase is 21000, so only the relay can
  // carry the data.
  start(Mode::P2p, 20000);
  run_for(1s);
  EXPECT_TRUE(a->said("CONNECTED to broker 198.51.100.1:40000"));
  EXPECT_TRUE(a->said("peer site 2 ONLINE"));
  EXPECT_TRUE(b->said("peer site 1 public endpoint 203.0.113.10:50000"));
  EXPECT_FALSE(a->said("DIRECT"));

  broadcast(*a, {'h', 'i'});
  ASSERT_EQ(b->injected.size(), 1u);
  EXPECT_EQ(b->injected[0], (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(broker->core.counters(1).in_pkts, 1u);
  EXPECT_EQ(b->core->stats().rx_relay, 1u);
}

TEST_F(Simulation, PunchWindowBringsDirectPathsUpAndDataSkipsTheBroker) {
  start(Mode::P2p, 40000);  // 5 s before the next window
  // Ends at phase 44900, 100 ms before the window; the next 2 s run crosses its opening.
  run_for(4900ms);
  EXPECT_FALSE(a->said("DIRECT"));
  run_for(2s);
  EXPECT_TRUE(a->said("DIRECT path to site 2 UP via 203.0.113.20:50000"));
  EXPECT_TRUE(b->said("DIRECT path to site 1 UP via 203.0.113.10:50000"));

  uint64_t relayed = broker->core.counters(1).in_pkts;
  broadcast(*a, {1, 2, 3});
  EXPECT_EQ(broker->core.counters(1).in_pkts, relayed);
  ASSERT_EQ(b->injected.size(), 1u);
  EXPECT_EQ(b->core->stats().rx_direct, 1u);

  // The direct path survives the window: keep-alives hold it up.
  run_for(60s);
  // 60 s is 40 times the 1500 ms direct timeout, so a path without keep-alives would have gone
  // down by now.
  EXPECT_FALSE(a->said("DOWN"));
}

TEST_F(Simulation, LostDirectPathFallsBackToTheRelay) {
  start(Mode::P2p, 0);
  run_for(2s);
  ASSERT_TRUE(a->said("DIRECT path to site 2 UP"));
  net.cut_direct = true;
  // Longer than the 1500 ms direct timeout but shorter than the 3000 ms dead_after; the broker
  // links are not cut and carry the next broadcast.
  run_for(2s);
  EXPECT_TRUE(
      a->said("DIRECT path to site 2 DOWN (no pong for 1500 ms) \u2013 falling back to relay"));
  broadcast(*a, {9});
  ASSERT_EQ(b->injected.size(), 1u);
  EXPECT_EQ(b->core->stats().rx_relay, 1u);

  // A vanished peer: DOWN is already said; the broker then reports it offline.
  net.down.push_back(b->addr);
  // Leaves 2 s beyond the 10 s of silence named in the broker's offline line.
  run_for(12s);
  EXPECT_TRUE(a->said("peer site 2 OFFLINE (per broker)"));
  EXPECT_TRUE(broker->sink.messages().back().find("site 2 OFFLINE (no packets for 10s)") !=
              std::string::npos);
}

TEST_F(Simulation, BothModeSendsTwiceAndInjectsOnce) {
  start(Mode::Both, 0);
  run_for(2s);
  ASSERT_TRUE(a->said("DIRECT path to site 2 UP"));
  for (uint8_t i = 0; i < 10; ++i) broadcast(*a, {i});
  EXPECT_EQ(b->injected.size(), 10u);
  // Each of the 10 broadcasts arrives once directly and once relayed: 20 arrivals, of which 10 are
  // counted as duplicates and 10 injected.
  EXPECT_EQ(b->core->stats().rx_direct + b->core->stats().rx_relay, 20u);
  EXPECT_EQ(b->core->stats().replay_dup, 10u);
}

TEST_F(Simulation, RelayModeNeverPunches) {
  // Phase 0 is where the P2p and Both tests get a direct path within 2 s, so its absence here
  // comes from the mode, not the timing.
  start(Mode::Relay, 0);
  run_for(12s);
  EXPECT_FALSE(a->said("DIRECT"));
  EXPECT_FALSE(a->said("public endpoint"));
  broadcast(*b, {5});
  ASSERT_EQ(a->injected.size(), 1u);
}

}  // namespace
}  // namespace nimbulink::test
