// The cost of one tick of the edge's state machine with a full peer list:
// 254 other sites, built through the same packets a running edge gets (a
// broker PONG listing every site with its public endpoint, then, for the
// direct case, a PONG from every peer at that endpoint), each PONG echoing
// the PING it answers.
//
//   punch:  every peer punched in the window (phase 5,000 ms, punch_ttl 5):
//           four low-TTL PINGs and one normal PING per peer, plus the broker PING;
//   direct: every peer's direct path up: one keep-alive PING per peer, plus the
//           broker PING.
//
// The Io counts what the edge asks for and does nothing else, so the figure is
// the state machine's own work: the walk over the peers, sealing every PING and
// the calls into Io.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "edge/edge.hpp"
#include "gbench_main.hpp"
#include "proto/auth.hpp"
#include "proto/messages.hpp"
#include "proto/wire.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/sys/socket.hpp"

namespace {

using namespace nimbulink;
using namespace std::chrono_literals;
using util::SockAddr;

constexpr std::string_view kSecret = "edge tick benchmark shared secret";
constexpr uint8_t kOwnSite = 1;

// Counts the sends; while `recording`, it also keeps each PING's stamp and
// destination, for the PONGs that build the state (not while measuring).
class Counter final : public util::Sender {
 public:
  int send(std::span<const uint8_t> p, const util::SendAddr& to) override {
    ++sends;
    if (recording && (p[1] & 0x0F) == proto::kind::kPing) {
      pings.emplace_back(to.addr, proto::get_u64(p.data() + proto::kHeaderLen));
    }
    return 0;
  }
  // The stamp of the last PING to `to`.
  uint64_t last_ping_to(const SockAddr& to) const {
    for (auto it = pings.rbegin(); it != pings.rend(); ++it) {
      if (it->first == to) return it->second;
    }
    return 0;
  }
  uint64_t sends = 0;
  bool recording = true;
  std::vector<std::pair<SockAddr, uint64_t>> pings;
};

class CountingIo final : public edge::Io {
 public:
  util::Sender& tunnel_out() override { return tunnel; }
  util::Sender& inject_out() override { return inject; }
  int set_tunnel_ttl(int) override {
    ++ttl_sets;
    return 0;
  }
  Opened open_tunnel(const SockAddr&) override { return {0, 64}; }
  bool is_own_address(const SockAddr&) override { return false; }
  bool start_lookup() override { return true; }

  Counter tunnel;
  Counter inject;
  uint64_t ttl_sets = 0;
};

class CountingSink final : public util::LogSink {
 public:
  void write(std::string_view, util::Priority) override { ++lines; }
  uint64_t lines = 0;
};

uint64_t noon() {
  return 12ull * 3600 * 1000000000ull;
}

// The wall clock at a phase of the 45 s punch cycle, far from 1970.
uint64_t wall_at_phase(uint64_t phase_ms) {
  return (40000000ull * 45000 + phase_ms) * 1000000ull;
}

SockAddr endpoint_of(uint8_t site) {
  return SockAddr::v4({10, 20, site, 1}, 40000);
}

// An edge of site 1 linked to its broker, knowing sites 2..255 online with an
// endpoint each; with `direct`, every peer's direct path is up as well.
struct Fixture {
  CountingIo io;
  CountingSink sink;
  util::Log log{sink, &noon};
  proto::Auth auth{kSecret};
  util::Instant now = util::Instant{} + 1000h;
  uint64_t wall = wall_at_phase(5000);
  std::optional<edge::Edge> core;
  const SockAddr broker = SockAddr::v4({192, 0, 2, 1}, 40000);

  explicit Fixture(bool direct) {
    edge::Config c;
    c.site = kOwnSite;
    c.broker = "192.0.2.1:40000";
    c.capture = {5000, 5000};
    c.inject = {6000, 6000};
    c.mode = edge::Mode::P2p;
    c.bcast = {127, 0, 0, 3};
    c.inject_bind = SockAddr::v4({0, 0, 0, 0}, 0);
    c.ping_every = 500ms;
    // Long enough that neither the broker nor a direct path times out while
    // the benchmark advances the clock by one tick per iteration.
    c.dead_after = 1000000h;
    c.direct_timeout = 1000000h;
    c.stats_secs = 0;
    c.punch_ttl = 5;
    core.emplace(c, auth, std::vector<uint16_t>{5000}, io, log, now, wall);
    core->on_lookup_result(broker, now);
    core->on_timers(now, wall);  // the first tick: the broker PING

    // Broker PONG: the online sites (own first) and every other one's record.
    std::vector<uint8_t> online = {kOwnSite};
    for (int s = 2; s <= 255; ++s) online.push_back(static_cast<uint8_t>(s));
    std::vector<uint8_t> pl(proto::kMaxBrokerPong - proto::kOverhead);
    proto::BrokerPongWriter pong(pl, io.tunnel.last_ping_to(broker), online);
    for (int s = 2; s <= 255; ++s) {
      pong.add_record(static_cast<uint8_t>(s), endpoint_of(static_cast<uint8_t>(s)));
    }
    pl.resize(pong.size());
    deliver(proto::kind::kPong, 0, 1000, pl, broker);

    if (direct) {
      // The next tick punches every endpoint; each answers its PING.
      now += c.ping_every;
      core->on_timers(now, wall);
      for (int s = 2; s <= 255; ++s) {
        const SockAddr at = endpoint_of(static_cast<uint8_t>(s));
        std::vector<uint8_t> echo(8);
        proto::put_u64(echo.data(), io.tunnel.last_ping_to(at));
        deliver(proto::kind::kPong, static_cast<uint8_t>(s), 1000, echo, at);
      }
    }
    io.tunnel.recording = false;
    io.tunnel.pings.clear();
  }

  void deliver(uint8_t kind, uint8_t site, uint64_t seq, const std::vector<uint8_t>& payload,
               const SockAddr& from) {
    std::vector<uint8_t> buf(payload.size() + proto::kOverhead);
    std::copy(payload.begin(), payload.end(), buf.begin() + proto::kHeaderLen);
    auth.seal(buf, kind, site, seq, 0, payload.size());
    core->on_tunnel_datagram(buf, from, now, wall);
  }

  // True when the edge is in the state the benchmark measures.
  bool steady(bool direct) const {
    if (!core->connected() || core->peers().size() != 254) return false;
    for (const edge::Peer& p : core->peers()) {
      if (!p.online || !p.endpoint || p.direct_up() != direct) return false;
    }
    return true;
  }
};

void run_ticks(benchmark::State& state, bool direct) {
  Fixture f(direct);
  if (!f.steady(direct)) {
    state.SkipWithError("the peer list was not built as intended");
    return;
  }
  // The first tick is due at once; it is the same work as the ones measured.
  f.core->on_timers(f.now, f.wall);
  const uint64_t lines = f.sink.lines;
  const uint64_t sends0 = f.io.tunnel.sends;
  const uint64_t ttl0 = f.io.ttl_sets;
  for (auto _ : state) {
    f.now += 500ms;
    f.core->on_timers(f.now, f.wall);
  }
  if (f.sink.lines != lines || !f.steady(direct)) {
    state.SkipWithError("the edge changed state during the run");
    return;
  }
  const double ticks = static_cast<double>(state.iterations());
  state.counters["sends_per_tick"] = static_cast<double>(f.io.tunnel.sends - sends0) / ticks;
  state.counters["ttl_sets_per_tick"] = static_cast<double>(f.io.ttl_sets - ttl0) / ticks;
  state.counters["peers"] = static_cast<double>(f.core->peers().size());
}

// 254 peers with an endpoint and no direct path, in the punch window.
void BM_TickPunch254(benchmark::State& state) {
  run_ticks(state, false);
}

// 254 peers with their direct paths up: keep-alive PINGs only.
void BM_TickDirect254(benchmark::State& state) {
  run_ticks(state, true);
}

// The loop's side of a tick with 1,000 capture ports that all received since
// the last: the kernel's drop count of each (SO_MEMINFO), so that drops after
// a socket's last datagram are reported too. Quiet ports cost nothing.
void BM_QuietDropCheck1000(benchmark::State& state) {
  std::vector<util::Fd> socks;
  for (int i = 0; i < 1000; ++i) {
    util::SocketResult s = util::udp_socket(SockAddr::v4({127, 0, 0, 1}, 0), {.buffer = 1 << 16});
    if (s.error != 0) {
      state.SkipWithError("cannot open 1,000 sockets (the open-file limit?)");
      return;
    }
    socks.push_back(std::move(s.fd));
  }
  uint64_t drops = 0;
  for (auto _ : state) {
    for (const util::Fd& s : socks) drops += util::kernel_drops(s.get()).value_or(0);
  }
  benchmark::DoNotOptimize(drops);
}

BENCHMARK(BM_TickPunch254)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickDirect254)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuietDropCheck1000)->Unit(benchmark::kMicrosecond);

constexpr const char* kUsage =
    "usage: edge_tick_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N] ...\n"
    "\n"
    "One tick of the edge's state machine with 254 peers: every peer punched in\n"
    "the window (BM_TickPunch254), or every direct path up (BM_TickDirect254);\n"
    "and the loop's check of the drop counts of 1,000 capture sockets that all\n"
    "received since the last tick (BM_QuietDropCheck1000).\n"
    "\n"
    "CPU pinning: none; it runs where the scheduler puts it. To pin it, start it\n"
    "under taskset (taskset -c 3 build/edge_tick_bench).\n"
    "\n"
    "Google Benchmark's flags:\n";

}  // namespace

int main(int argc, char** argv) {
  return nimbulink::bench::run_benchmarks(argc, argv, kUsage);
}
