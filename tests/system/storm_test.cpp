// A capture storm at one of four sites, on a virtual clock: each edge reads
// a fixed number of datagrams per millisecond from a tunnel socket of fixed
// size, and what arrives while the socket is full is dropped, as the kernel
// does, and reported to the core after each read, as the loop does. Sites 1,
// 2 and 3 reach each other directly; site 4 only through the broker, which
// therefore relays site 1's storm to every other site.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <random>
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

// Datagrams one edge reads per millisecond, and its socket's room.
constexpr std::size_t kReadPerMs = 5;
constexpr std::size_t kSocketRoom = 50;
// Site 1 captures 7.5 datagrams per ms; sites 2 and 3 get each twice (direct
// and relayed): three times what they can read. Every site also sends a
// steady 40 datagrams/s.
constexpr int kStormPer2Ms = 15;
constexpr int kSteadyEveryMs = 25;

const SockAddr kBrokerAddr = v4(198, 51, 100, 1, 40000);

SockAddr site_addr(uint8_t site) {
  return v4(203, 0, 113, static_cast<uint8_t>(10 * site), 50000);
}

class Net;

class Node final : public test::RecorderIo {
 public:
  Node(Net& net, uint8_t site, util::Instant now, uint64_t wall);

  int send_tunnel(std::span<const uint8_t> p, const SockAddr& to) override;
  int send_inject(std::span<const uint8_t>, const SockAddr& to) override {
    if (to.port == 5000) ++storm_injected;
    return 0;
  }
  int set_tunnel_ttl(int) override { return 0; }
  Opened open_tunnel(const SockAddr&) override { return {0, 64}; }
  bool start_lookup() override { return true; }

  // One read of the socket, its drops reported as the loop reports them.
  void read(util::Instant now, uint64_t wall, bool report_drops) {
    for (std::size_t i = 0; i < kReadPerMs && !socket.empty(); ++i) {
      const Datagram d = std::move(socket.front());
      socket.pop_front();
      core->on_tunnel_datagram(d.bytes, d.from, now, wall);
    }
    if (report_drops && unreported > 0) core->on_tunnel_drops(unreported, now);
    unreported = 0;
  }
  void capture(uint16_t port, util::Instant now) {
    buf[proto::kHeaderLen] = static_cast<uint8_t>(++captured);
    core->on_captured(port, buf, 8, v4(10, site, 0, 7, 1234), now);
  }

  const uint8_t site;
  const SockAddr addr;
  CaptureSink sink;
  util::Log log{sink, &fixed_wall};
  std::optional<edge::Edge> core;
  std::deque<Datagram> socket;
  uint64_t unreported = 0;
  uint64_t dropped = 0;
  uint64_t captured = 0;
  uint64_t storm_injected = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(proto::kRecvBufLen);

 private:
  Net& net_;
};

// Datagrams sent within a millisecond arrive in a random order at its end;
// those to site 4 other than the broker's are lost (its NAT lets nothing in).
class Net final : public util::Sender {
 public:
  explicit Net(bool report_drops) : report_drops_(report_drops) {}

  void start() {
    broker_.emplace(proto::Auth(kSimSecret), broker::Config{1, 0, false}, *this, broker_log_, now,
                    wall);
    for (uint8_t s = 1; s <= 4; ++s) nodes_.push_back(std::make_unique<Node>(*this, s, now, wall));
    for (auto& n : nodes_) n->core->on_lookup_result(kBrokerAddr, now);
  }

  void send(const SockAddr& from, const SockAddr& to, std::span<const uint8_t> bytes) {
    const bool direct = !(from == kBrokerAddr) && !(to == kBrokerAddr);
    if (direct && (from == site_addr(4) || to == site_addr(4))) return;
    in_flight_.push_back({from, to, {bytes.begin(), bytes.end()}});
  }
  int send(std::span<const uint8_t> d, const util::SendAddr& to) override {
    send(kBrokerAddr, to.addr, d);
    return 0;
  }

  // Runs `d` in steps of 1 ms; site 1 storms while `storm` is set.
  void run_for(util::Duration d, bool storm) {
    for (util::Duration t{}; t < d; t += 1ms) {
      now += 1ms;
      wall += 1'000'000;
      ++ms_;
      if (storm) {
        const int n = ms_ % 2 == 0 ? kStormPer2Ms / 2 : kStormPer2Ms - kStormPer2Ms / 2;
        for (int i = 0; i < n; ++i) nodes_[0]->capture(5000, now);
      }
      if (ms_ % kSteadyEveryMs == 0) {
        for (auto& n : nodes_) n->capture(n->site == 1 ? 5001 : 6000, now);
      }
      for (auto& n : nodes_) {
        n->read(now, wall, report_drops_);
        n->core->on_timers(now, wall);
      }
      deliver();
      broker_->after_drain(now);
    }
  }

  Node& site(uint8_t s) { return *nodes_[s - 1]; }

  util::Instant now = t0();
  uint64_t wall = wall_at_phase(44000);  // the window opens in 1 s

 private:
  // The broker reads all it gets first; then its answers and relays arrive
  // with everything else in one shuffle, and each edge's socket takes what
  // fits.
  void deliver() {
    std::vector<Datagram> to_edges;
    std::vector<Datagram> batch = std::move(in_flight_);
    in_flight_.clear();
    for (Datagram& d : batch) {
      if (d.to == kBrokerAddr) {
        broker_->on_datagram(d.bytes, d.from, now, wall);
      } else {
        to_edges.push_back(std::move(d));
      }
    }
    for (Datagram& d : in_flight_) to_edges.push_back(std::move(d));
    in_flight_.clear();
    std::shuffle(to_edges.begin(), to_edges.end(), rng_);
    for (Datagram& d : to_edges) {
      for (auto& n : nodes_) {
        if (!(d.to == n->addr)) continue;
        if (n->socket.size() >= kSocketRoom) {
          ++n->unreported;
          ++n->dropped;
        } else {
          n->socket.push_back(std::move(d));
        }
      }
    }
  }

  bool report_drops_;
  std::mt19937 rng_{22};
  std::vector<Datagram> in_flight_;
  CaptureSink broker_sink_;
  util::Log broker_log_{broker_sink_, &fixed_wall};
  std::optional<broker::Broker> broker_;
  std::vector<std::unique_ptr<Node>> nodes_;
  uint64_t ms_ = 0;
};

Node::Node(Net& net, uint8_t site, util::Instant now, uint64_t wall)
    : site(site), addr(site_addr(site)), net_(net) {
  edge::Config c = sim_edge_config(site == 1 ? 1 : 2, Mode::P2p);
  c.site = site;
  core.emplace(c, proto::Auth(kSimSecret), std::vector<uint16_t>{c.capture.lo, c.capture.hi}, *this,
               log, now, wall);
}

int Node::send_tunnel(std::span<const uint8_t> p, const SockAddr& to) {
  net_.send(addr, to, p);
  return 0;
}

struct Outcome {
  int downs = 0;
  int lost = 0;
  std::array<double, 5> delivered{};  // share of site 1's storm, per site
};

// Direct paths up first, then 20 s of storm; the lines of sites 2 to 4
// during the storm.
Outcome storm(bool report_drops) {
  Net net(report_drops);
  net.start();
  net.run_for(8s, false);
  for (uint8_t a = 1; a <= 3; ++a) {
    for (uint8_t b = 1; b <= 3; ++b) {
      if (a == b) continue;
      const edge::Peer* p = net.site(a).core->peers().find(b);
      EXPECT_TRUE(p != nullptr && p->direct_up()) << +a << "-" << +b;
    }
  }
  EXPECT_FALSE(net.site(4).core->paths().any_direct_up());
  Outcome out;
  std::array<uint64_t, 5> injected_before{};
  for (uint8_t s = 2; s <= 4; ++s) {
    net.site(s).sink.clear();
    injected_before[s] = net.site(s).storm_injected;
  }
  const uint64_t captured_before = net.site(1).captured;
  net.run_for(20s, true);
  const auto stormed = static_cast<double>(net.site(1).captured - captured_before);
  for (uint8_t s = 2; s <= 4; ++s) {
    Node& n = net.site(s);
    EXPECT_GT(n.dropped, 0u);
    out.downs += n.sink.count(" DOWN (no pong");
    out.lost += n.sink.count("LOST broker");
    out.delivered[s] = static_cast<double>(n.storm_injected - injected_before[s]) / stormed;
  }
  return out;
}

TEST(Storm, OtherSitesKeepTheirPathsAndTheBrokerWhileTheirSocketsDrop) {
  const Outcome o = storm(true);
  EXPECT_EQ(o.downs, 0);
  EXPECT_EQ(o.lost, 0);
  std::printf("storm share delivered: site 2 %.1f%%, site 3 %.1f%%, site 4 %.1f%%\n",
              100 * o.delivered[2], 100 * o.delivered[3], 100 * o.delivered[4]);
  // What the sockets can read, less the second copies at sites 2 and 3.
  for (uint8_t s = 2; s <= 4; ++s) EXPECT_GT(o.delivered[s], 0.4) << +s;
}

// The same storm with the drops kept from the cores: the missing PONGs take
// paths and broker links down, which is what the drop reports prevent.
TEST(Storm, WithoutDropReportsPathsGoDown) {
  const Outcome o = storm(false);
  EXPECT_GT(o.downs + o.lost, 0);
}

}  // namespace
}  // namespace nimbulink::test
