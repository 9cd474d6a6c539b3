// A broadcast storm at one site, on loopback: a broker, edge A (site 1) and
// edge B (site 2); a steady 1,000 datagrams/s each way between the sites on
// one port, and a flood at the senders' full speed into three other capture
// ports of site A. Reports what the storm did to the links: LOST broker lines,
// direct paths that went DOWN, edge A's broker round trips (from its
// statistics lines) against --dead-ms, the delivered fraction of each steady
// stream, and the CPU time edge A spent.
//
//   storm_bench [SECONDS] [p2p|relay]      (default 30 s, p2p)
//
// In p2p mode the edges' wall clock is shifted with libfaketime (when
// installed) so that the punch window opens a second or two after the start;
// the storm begins once both direct paths are up. NIMBULINK_STORM_BIN names
// another binary to measure (an older build, say). Every child is killed when
// this program ends, and an alarm ends a run that overstays.
#include <signal.h>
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

const char* g_bin = NIMBULINK_BIN;
pid_t g_pids[3] = {-1, -1, -1};

void kill_children() {
  kill_and_reap(g_pids);
  for (pid_t& p : g_pids) p = -1;
}

void on_signal(int) {
  for (pid_t p : g_pids)
    if (p > 0) ::kill(p, SIGKILL);
  static const char msg[] = "storm_bench: stopped; children killed\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  ::_exit(1);
}

// A socket of the steady streams and the flood, or -1.
int storm_socket(const std::string& ip, uint16_t port) {
  return try_udp(ipv4(ip, port), {8 << 20, 0});
}

struct Process {
  std::string log;
  pid_t pid = -1;
};

Process spawn(int slot, const std::vector<std::string>& words, std::optional<int64_t> shift_s) {
  char path[] = "/tmp/storm_bench.XXXXXX";
  const int log_fd = ::mkostemp(path, O_CLOEXEC);
  if (log_fd < 0) fail("mkostemp");
  const std::string shift = shift_s ? "+" + std::to_string(*shift_s) : "";
  const pid_t pid = spawn_with_stderr(words, log_fd, [&] {
    if (shift_s) {
      ::setenv("LD_PRELOAD", kFaketime, 1);
      ::setenv("FAKETIME", shift.c_str(), 1);
      ::setenv("DONT_FAKE_MONOTONIC", "1", 1);
      ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    }
  });
  g_pids[slot] = pid;
  ::unlink(path);  // the descriptor keeps it; read through /proc
  return {"/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(log_fd), pid};
}

bool wait_for(const Process& p, const std::string& needle, int timeout_ms) {
  return wait_for_line(p.log, needle, timeout_ms).has_value();
}

std::size_t count_of(const std::string& text, const std::string& needle, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle, from); at != std::string::npos;
       at = text.find(needle, at + 1))
    ++n;
  return n;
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
    const uint64_t start = mono_ns();
    uint8_t buf[64] = {};
    while (!stop->load()) {
      const uint64_t due = start + static_cast<uint64_t>(sent) * kNsPerSec / kSteadyRate;
      const uint64_t now = mono_ns();
      if (now < due) {
        sleep_ns(due - now);
        continue;
      }
      std::memcpy(buf, &sent, sizeof sent);
      send_to(tx, buf, sizeof buf, to);
      ++sent;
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

// The kernel's drop counts of a process's UDP sockets by local port, from
// /proc/net/udp (sockets found through the process's descriptors).
std::vector<std::pair<uint16_t, uint64_t>> socket_drops(pid_t pid) {
  const std::vector<uint64_t> inodes = socket_inodes(pid);
  std::vector<std::pair<uint16_t, uint64_t>> out;
  for (const UdpSocket& u : udp_sockets()) {
    if (std::find(inodes.begin(), inodes.end(), u.inode) != inodes.end())
      out.emplace_back(u.port, u.drops);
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

}  // namespace

constexpr std::string_view kUsage =
    "usage: storm_bench [SECONDS] [p2p|relay]\n"
    "\n"
    "A broker and two edges on loopback with a steady 1,000 datagrams/s each way,\n"
    "while three of edge A's capture ports are flooded for SECONDS (at least 5,\n"
    "default 30), in p2p (default) or relay mode: LOST broker and DOWN lines,\n"
    "broker round trips, delivered fractions, edge A's CPU time.\n"
    "NIMBULINK_STORM_BIN names another nimbulink binary to measure.\n"
    "\n"
    "CPU pinning: none; the flooding threads, the edges and the broker share the\n"
    "CPUs as the scheduler places them. To keep the run to some CPUs, start it\n"
    "under taskset (taskset -c 2-7 build/storm_bench); the children inherit the set.\n";

// The whole argument is a number of seconds.
std::optional<int> seconds_arg(std::string_view a) {
  int v = 0;
  if (a.empty() || a.size() > 6) return std::nullopt;
  for (char c : a) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

int main(int argc, char** argv) {
  if (usage_asked(argc, argv, kUsage)) return 0;
  if (argc > 3) return usage_error(kUsage);
  const std::optional<int> asked = argc > 1 ? seconds_arg(argv[1]) : 30;
  const std::string mode = argc > 2 ? argv[2] : "p2p";
  if (!asked || (mode != "p2p" && mode != "relay")) return usage_error(kUsage);
  const int secs = std::max(5, *asked);
  if (const char* bin = std::getenv("NIMBULINK_STORM_BIN")) g_bin = bin;
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGALRM, on_signal);
  ::alarm(static_cast<unsigned>(secs + 120));

  const std::string pre = "127.77.";
  const std::string broker_ip = pre + "0.1", a_bind = pre + "1.2", a_bcast = pre + "1.3",
                    b_bind = pre + "2.2", b_bcast = pre + "2.3";
  const uint16_t base = static_cast<uint16_t>(31000 + ::getpid() % 20000);
  const std::string low = std::to_string(base) + "-" + std::to_string(base + 3);
  const std::string high = std::to_string(base + 4) + "-" + std::to_string(base + 7);
  const uint16_t broker_port = static_cast<uint16_t>(base + 8);

  // Only p2p needs the punch window; shift the edges to just before it.
  std::optional<int64_t> shift;
  if (mode != "relay" && ::access(kFaketime, R_OK) == 0) {
    const uint64_t phase = static_cast<uint64_t>(::time(nullptr)) % 45;
    shift = static_cast<int64_t>((44 + 45 - phase) % 45);
  }

  const std::string broker_addr = broker_ip + ":" + std::to_string(broker_port);
  const Process broker = spawn(0, broker_command(g_bin, broker_addr, kKey), std::nullopt);
  if (!wait_for(broker, "broker listening on", 5000)) fail("broker did not start");
  auto edge = [&](int slot, int site, const std::string& bind, const std::string& bcast,
                  const std::string& cap, const std::string& inj) {
    const EdgeCommand c{.program = g_bin,
                        .broker = broker_addr,
                        .site = site,
                        .key = kKey,
                        .bind = bind,
                        .bcast = bcast,
                        .capture = cap,
                        .inject = inj,
                        .mode = mode,
                        .stats = "5",
                        .extra = {"--dead-ms", std::to_string(kDeadMs)}};
    return spawn(slot, c.words(), shift);
  };
  const Process a = edge(1, 1, a_bind, a_bcast, low, high);
  const Process b = edge(2, 2, b_bind, b_bcast, high, low);
  if (!wait_for(a, "peer site 2 ONLINE", 10000) || !wait_for(b, "peer site 1 ONLINE", 10000)) {
    std::fprintf(stderr, "edges did not connect:\n%s\n%s\n", read_file(a.log).c_str(),
                 read_file(b.log).c_str());
    kill_children();
    return 1;
  }
  if (mode != "relay") {
    const int wait_ms = shift ? 15000 : 60000;
    if (!wait_for(a, "DIRECT path to site 2 UP", wait_ms) ||
        !wait_for(b, "DIRECT path to site 1 UP", 5000)) {
      std::fprintf(stderr, "direct paths did not come up\n");
      kill_children();
      return 1;
    }
  }
  sleep_ns(kNsPerSec);
  const std::size_t a_from = read_file(a.log).size(), b_from = read_file(b.log).size();
  const double a_cpu0 = cpu_seconds(a.pid), b_cpu0 = cpu_seconds(b.pid);

  // A -> B on port base (captured by A, injected at B's broadcast address),
  // B -> A on port base+4; the flood into A's capture ports base+1..base+3.
  std::atomic<bool> stop{false}, done{false};
  Steady ab{&stop, storm_socket(a_bind, 0), storm_socket(b_bcast, base), ipv4(a_bind, base), 0, {}};
  Steady ba{&stop,
            storm_socket(b_bind, 0),
            storm_socket(a_bcast, static_cast<uint16_t>(base + 4)),
            ipv4(b_bind, static_cast<uint16_t>(base + 4)),
            0,
            {}};
  if (ab.tx < 0 || ab.rx < 0 || ba.tx < 0 || ba.rx < 0) fail("steady sockets");
  std::vector<std::thread> threads;
  threads.emplace_back([&] { ab.recv_loop(done); });
  threads.emplace_back([&] { ba.recv_loop(done); });
  threads.emplace_back([&] { ab.send_loop(); });
  threads.emplace_back([&] { ba.send_loop(); });
  std::atomic<uint64_t> flooded{0};
  for (int p = 1; p <= 3; ++p) {
    threads.emplace_back([&, p] {
      const int fd = storm_socket(a_bind, 0);
      const sockaddr_in to = ipv4(a_bind, static_cast<uint16_t>(base + p));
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
  sleep_ns(static_cast<uint64_t>(secs) * kNsPerSec);
  stop = true;
  sleep_ns(kNsPerSec / 2);  // the last datagrams on their way
  done = true;
  for (auto& t : threads) t.join();
  const double a_cpu = cpu_seconds(a.pid) - a_cpu0, b_cpu = cpu_seconds(b.pid) - b_cpu0;
  sleep_ns(6 * kNsPerSec);  // one more statistics line
  const std::string la = read_file(a.log), lb = read_file(b.log);
  const auto a_drops = socket_drops(a.pid), b_drops = socket_drops(b.pid);
  kill_children();

  const auto [worst, avg] = broker_rtts(la, a_from);
  std::printf("storm: %s mode, %d s, %s\n", mode.c_str(), secs, g_bin);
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
  for (const auto& [name, drops] : {std::pair{"A", &a_drops}, std::pair{"B", &b_drops}}) {
    std::printf("  edge %s socket drops by local port:", name);
    for (const auto& [port, n] : *drops)
      std::printf(" %u=%llu", port, static_cast<unsigned long long>(n));
    std::printf("\n");
  }
  print_events("A", la, a_from);
  print_events("B", lb, b_from);
  // A statistics line from the middle of the storm, of each edge.
  for (const auto& [name, log, from] :
       {std::tuple{"A", &la, a_from}, std::tuple{"B", &lb, b_from}}) {
    const std::vector<std::string> lines = lines_with(*log, " stats 5s: ", from);
    if (!lines.empty()) std::printf("  edge %s: %s\n", name, lines[lines.size() / 2].c_str());
  }
  return 0;
}
