// A broadcast storm at one site, on loopback: a broker, edge A (site 1) and
// edge B (site 2); a steady 1,000 datagrams/s each way between the sites on
// one port, and a flood at the senders' full speed into three other capture
// ports of site A. Reports what the storm did to the links: LOST broker lines,
// direct paths that went DOWN, edge A's broker round trips (from its
// statistics lines) against --dead-ms, the delivered fraction of each steady
// stream, and the CPU time the edges spent.
//
// In p2p mode the edges' wall clock is shifted with libfaketime (when
// installed) so that the punch window opens a second or two after the start;
// the storm begins once both direct paths are up.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.hpp"

namespace {

using namespace nimbulink::bench;

constexpr const char* kKey = "storm benchmark shared secret 0123456789";
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr int kSteadyRate = 1000;
constexpr int kDeadMs = 3000;

// A socket of the steady streams and the flood.
int storm_socket(const std::string& ip, uint16_t port) {
  return udp(ipv4(ip, port), {8 << 20, 0});
}

std::size_t count_of(const std::string& text, const std::string& needle, std::size_t from = 0) {
  return lines_with(text, needle, from).size();
}

// The steady stream: numbered datagrams at kSteadyRate to `to`, counted once
// each where they are injected.
struct Steady {
  std::atomic<bool>* stop;
  int tx, rx;
  sockaddr_in to;
  uint32_t sent = 0;
  std::vector<uint8_t> seen;

  void send_loop() {
    const auto start = Clock::now();
    uint8_t buf[64] = {};
    for (; !stop->load(); ++sent) {
      std::this_thread::sleep_until(later(start, static_cast<double>(sent) / kSteadyRate));
      std::memcpy(buf, &sent, sizeof sent);
      send_to(tx, buf, sizeof buf, to);
    }
  }
  void recv_loop(std::atomic<bool>& done) {
    set_receive_timeout(rx, 100);
    uint8_t buf[2048];
    while (!done.load()) {
      const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
      if (n < 4) continue;
      uint32_t i;
      std::memcpy(&i, buf, sizeof i);
      if (i >= seen.size()) seen.resize(i + 1 + 100000);
      seen[i] = 1;
    }
  }
  std::size_t delivered() const {
    std::size_t n = 0;
    for (uint32_t i = 0; i < sent && i < seen.size(); ++i) n += seen[i];
    return n;
  }
};

// The kernel's drop counts of a process's UDP sockets by local port.
std::string socket_drops(pid_t pid) {
  const std::vector<uint64_t> inodes = socket_inodes(pid);
  std::string out;
  for (const UdpSocket& u : udp_sockets(&inodes)) {
    out += ' ';
    out += std::to_string(u.port) + "=" + std::to_string(u.drops);
  }
  return out;
}

// The link events of a log after byte `from`.
void print_events(const char* name, const std::string& log, std::size_t from) {
  for (const char* key : {"LOST broker", "CONNECTED", " DOWN (no pong", " UP via"}) {
    for (const std::string& line : lines_with(log, key, from))
      std::printf("  edge %s: %s\n", name, line.c_str());
  }
}

// Edge A's broker round trips in its statistics lines after byte `from`: the
// largest maximum and the average of the averages.
std::pair<double, double> broker_rtts(const std::string& log, std::size_t from) {
  double worst = 0, sum = 0;
  int lines = 0;
  const std::string key = "broker rtt min/avg/max ";
  for (std::size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1)) {
    double mn = 0, avg = 0, mx = 0;
    if (std::sscanf(log.c_str() + at + key.size(), "%lf/%lf/%lf", &mn, &avg, &mx) == 3) {
      worst = std::max(worst, mx);
      sum += avg;
      ++lines;
    }
  }
  return {worst, lines ? sum / lines : 0};
}

// A shift of the wall clock that puts the edges a second before the next
// punch window, for libfaketime's FAKETIME; nothing without libfaketime.
std::optional<std::string> shift_to_window() {
  if (::access(kFaketime, R_OK) != 0) return std::nullopt;
  const uint64_t phase = static_cast<uint64_t>(::time(nullptr)) % 45;
  return "+" + std::to_string((44 + 45 - phase) % 45);
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: storm_bench [--seconds S] [--mode p2p|relay] [--program PATH]\n"
    "\n"
    "A broker and two edges on loopback with a steady 1,000 datagrams/s each way,\n"
    "while three of edge A's capture ports are flooded for S seconds (5 to 3600,\n"
    "default 30), in p2p (default) or relay mode: LOST broker and DOWN lines,\n"
    "broker round trips, delivered fractions, the edges' CPU time.\n"
    "  --program PATH  another nimbulink binary, for comparisons\n"
    "\n"
    "CPU pinning: none; the flooding threads, the edges and the broker share the\n"
    "CPUs as the scheduler places them. To keep the run to some CPUs, start it\n"
    "under taskset (taskset -c 2-7 build/storm_bench); the children inherit the set.\n";

int main(int argc, char** argv) {
  int secs = 30;
  std::string mode = "p2p";
  std::string program = NIMBULINK_BIN;
  if (const std::optional<int> status = parse_command_line(
          argc, argv, kUsage,
          {number("--seconds", secs, 5, 3600), choice("--mode", mode, {"p2p", "relay"}),
           text("--program", program)})) {
    return *status;
  }
  Children::kill_on_exit(static_cast<unsigned>(secs + 120));

  // Site A captures the four ports from `port` on: the steady stream's first,
  // the flood's three after it; site B the next four, the other way's
  // stream on the first.
  Installation inst(plan_of_this_run(0, 2, 4), program, kKey);
  const Plan& plan = inst.plan();
  // Only p2p needs the punch window; shift the edges to just before it.
  const std::optional<std::string> shift = mode == "p2p" ? shift_to_window() : std::nullopt;
  const Launch shifted{.prepare = [&shift] {
    if (!shift) return;
    ::setenv("LD_PRELOAD", kFaketime, 1);
    ::setenv("FAKETIME", shift->c_str(), 1);
    ::setenv("DONT_FAKE_MONOTONIC", "1", 1);
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  }};
  inst.start_broker();
  const EdgeOptions options{.stats = "5", .extra = {"--dead-ms", std::to_string(kDeadMs)}};
  Daemon& a = inst.start_edge(mode, options, shifted);
  Daemon& b = inst.start_edge(mode, options, shifted);
  a.expect("peer site 2 ONLINE", 10000);
  b.expect("peer site 1 ONLINE", 10000);
  if (mode == "p2p") {
    a.expect("DIRECT path to site 2 UP", shift ? 15000 : 60000);
    b.expect("DIRECT path to site 1 UP", 5000);
  }
  sleep_ns(kNsPerSec);
  const std::size_t a_from = a.log().size(), b_from = b.log().size();
  const double a_cpu0 = cpu_seconds(a.pid()), b_cpu0 = cpu_seconds(b.pid());

  // A -> B captured by A, injected at B's broadcast address; B -> A the
  // other way; the flood into A's other three capture ports.
  std::atomic<bool> stop{false}, done{false};
  Steady ab{&stop,
            storm_socket(plan.bind(1), 0),
            storm_socket(plan.bcast(2), plan.outward()),
            ipv4(plan.bind(1), plan.outward()),
            0,
            {}};
  Steady ba{&stop,
            storm_socket(plan.bind(2), 0),
            storm_socket(plan.bcast(1), plan.inward()),
            ipv4(plan.bind(2), plan.inward()),
            0,
            {}};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { ab.recv_loop(done); });
  threads.emplace_back([&] { ba.recv_loop(done); });
  threads.emplace_back([&] { ab.send_loop(); });
  threads.emplace_back([&] { ba.send_loop(); });
  std::atomic<uint64_t> flooded{0};
  for (int p = 1; p <= 3; ++p) {
    threads.emplace_back([&, p] {
      const int fd = storm_socket(plan.bind(1), 0);
      const sockaddr_in to = ipv4(plan.bind(1), plan.outward(p));
      uint8_t buf[64] = {};
      uint64_t n = 0;
      while (!stop.load()) {
        for (int i = 0; i < 64; ++i) {
          if (::sendto(fd, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >
              0)
            ++n;
        }
      }
      flooded += n;
      ::close(fd);
    });
  }
  const MachineLoad load;
  sleep_ns(static_cast<uint64_t>(secs) * kNsPerSec);
  stop = true;
  sleep_ns(kNsPerSec / 2);  // the last datagrams on their way
  done = true;
  for (auto& t : threads) t.join();
  const double a_cpu = cpu_seconds(a.pid()) - a_cpu0, b_cpu = cpu_seconds(b.pid()) - b_cpu0;
  const std::string machine = load.text();
  sleep_ns(6 * kNsPerSec);  // one more statistics line
  const std::string la = a.log(), lb = b.log();
  const std::string a_drops = socket_drops(a.pid()), b_drops = socket_drops(b.pid());
  inst.stop();

  const auto [worst, avg] = broker_rtts(la, a_from);
  std::printf("storm: %s mode, %d s, %s\n", mode.c_str(), secs, program.c_str());
  std::printf("  flood into 3 capture ports of site A: %.0f datagrams/s\n",
              static_cast<double>(flooded.load()) / secs);
  std::printf("  steady A->B: %zu of %u delivered (%.2f%%)\n", ab.delivered(), ab.sent,
              100.0 * static_cast<double>(ab.delivered()) / std::max(1u, ab.sent));
  std::printf("  steady B->A: %zu of %u delivered (%.2f%%)\n", ba.delivered(), ba.sent,
              100.0 * static_cast<double>(ba.delivered()) / std::max(1u, ba.sent));
  std::printf("  LOST broker: A %zu, B %zu\n", count_of(la, "LOST broker", a_from),
              count_of(lb, "LOST broker", b_from));
  std::printf("  direct path DOWN: A %zu, B %zu\n", count_of(la, " DOWN (no pong", a_from),
              count_of(lb, " DOWN (no pong", b_from));
  std::printf("  edge A broker rtt: worst %.1f ms, mean of averages %.1f ms (--dead-ms %d)\n",
              worst, avg, kDeadMs);
  std::printf("  CPU during the storm: edge A %.2f s, edge B %.2f s of %d s\n", a_cpu, b_cpu, secs);
  std::printf("  edge A socket drops by local port:%s\n", a_drops.c_str());
  std::printf("  edge B socket drops by local port:%s\n", b_drops.c_str());
  print_events("A", la, a_from);
  print_events("B", lb, b_from);
  // A statistics line from the middle of the storm, of each edge.
  for (const auto& [name, log, from] :
       {std::tuple{"A", &la, a_from}, std::tuple{"B", &lb, b_from}}) {
    const std::vector<std::string> lines = lines_with(*log, " stats 5s: ", from);
    if (!lines.empty()) std::printf("  edge %s: %s\n", name, lines[lines.size() / 2].c_str());
  }
  std::printf("  %s\n", machine.c_str());
  return 0;
}
