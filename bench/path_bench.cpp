// End-to-end figures of the edge on loopback: the relay path (edge -> broker
// -> edge) and the direct path (edge -> edge), each next to a chain of minimal
// single-threaded UDP forwarders that pay the same HMAC-SHA-256 costs:
//
//   relay:  generator -> edge A (relay) -> broker -> edge B -> receiver
//           generator -> seal hop -> verify hop -> verify+strip hop -> receiver
//   direct: generator -> edge A (p2p) -> edge B -> receiver
//           generator -> seal hop -> verify+strip hop -> receiver
//
// The generator sends datagrams of 64 and 1400 bytes to edge A's capture port
// (or the first hop) and the receiver, bound at edge B's broadcast address on
// that port, checks what arrives. Both are threads of this process; each
// datagram carries its send time (CLOCK_MONOTONIC, nanoseconds) in its first 8
// bytes, then a trial number and its index within the trial.
//
// Figures per path, size and target:
//   pps   the highest paced rate that arrived without loss in a ~1 s trial: a
//         probe at the generator's full speed gives the delivered rate S, then
//         a bisection between 0.3 S and 1.05 S (first step 0.9 S); a trial that
//         lost under 0.5 % is repeated once (twice per search at most), since a
//         single stall of a few milliseconds on a shared machine costs that much;
//   p50, p99  one-way latency at 2,000 datagrams per second for 2 s in 4 parts;
//   where the losses happened (the kernel's drop counter of each stage's
//   sockets) and the CPU time per datagram of each stage.
// The edges and their chain take turns trial by trial, so that a change in
// the machine's load falls on both alike.
//
// The broker, the edges and the forwarders are child processes started at the
// beginning (the direct pair first, so that its punch window passes while the
// relay path is measured). Every child dies with this process
// (PR_SET_PDEATHSIG), is killed on every exit path, and an alarm ends a run
// that overstays its time.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "hmac_key.hpp"
#include "proto/auth.hpp"
#include "proto/wire.hpp"

namespace {

using namespace nimbulink::bench;
using Bytes = std::vector<uint8_t>;

constexpr const char* kKey = "path benchmark shared secret 0123456789";
constexpr unsigned kAlarmSecs = 290;  // one round
constexpr unsigned kAlarmSecsPerRound = 120;

// Socket buffers as the real processes ask for them: capture 1 MiB, tunnel
// 4 MiB, broker 8 MiB (the kernel caps each at its maximum and doubles it).
constexpr int kCaptureBuffer = 1 << 20;
constexpr int kTunnelBuffer = 4 << 20;
constexpr int kBrokerBuffer = 8 << 20;
constexpr int kHarnessBuffer = 8 << 20;

constexpr unsigned kTxBatch = 16;  // most datagrams one catch-up burst sends
constexpr unsigned kRxBatch = 64;

// --- addresses and sockets ---------------------------------------------------

// A bound IPv4 UDP socket, or -1.
int try_udp(const std::string& ip, uint16_t port, int buffer) {
  return nimbulink::bench::try_udp(ipv4(ip, port), {buffer, buffer});
}

int udp(const std::string& ip, uint16_t port, int buffer) {
  return nimbulink::bench::udp(ipv4(ip, port), {buffer, buffer});
}

// Two consecutive ports free on every address given.
uint16_t free_port_pair(const std::vector<std::string>& ips) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<uint16_t>(20000 + rng() % 30000);
    bool all = true;
    for (int i = 0; i < 2 && all; ++i) {
      for (const auto& ip : ips) {
        const int fd = try_udp(ip, static_cast<uint16_t>(base + i), 0);
        if (fd < 0) {
          all = false;
          break;
        }
        ::close(fd);
      }
    }
    if (all) return base;
  }
  std::fprintf(stderr, "path_bench: no free ports\n");
  std::exit(1);
}

// --- CPU placement -------------------------------------------------------------

// With enough CPUs the stages of a path get cores of their own, the same for
// the edges and for the chain that stands next to them: the first hop (edge A
// or the sealing hop), the middle one (broker or verifying hop), the last one
// (edge B or the stripping hop), the generator and the receiver. The cores are
// the idlest ones at the start of the run.
struct Cpus {
  bool pin = false;
  int first = 0, middle = 0, last = 0, generator = 0, receiver = 0;
};
Cpus g_cpus;

// Busy and total clock ticks of each CPU, from /proc/stat.
std::vector<std::pair<uint64_t, uint64_t>> per_cpu_ticks() {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const std::string text = read_file("/proc/stat");
  for (std::size_t at = text.find("\ncpu"); at != std::string::npos;
       at = text.find("\ncpu", at + 1)) {
    unsigned cpu = 0;
    unsigned long long v[8] = {};
    if (std::sscanf(text.c_str() + at + 1, "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu,
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 9) {
      continue;
    }
    if (out.size() <= cpu) out.resize(cpu + 1);
    uint64_t total = 0;
    for (unsigned long long x : v) total += x;
    out[cpu] = {total - v[3] - v[4], total};
  }
  return out;
}

// The `n` CPUs that were least busy over the last half second (on a shared
// machine the stages should not sit on cores that others keep busy), CPU 0
// last, as it serves most interrupts.
std::vector<int> idlest_cpus(std::size_t n) {
  const auto before = per_cpu_ticks();
  sleep_ms(500);
  const auto after = per_cpu_ticks();
  std::vector<std::pair<double, int>> load;
  for (std::size_t c = 0; c < before.size() && c < after.size(); ++c) {
    const double total = static_cast<double>(after[c].second - before[c].second);
    if (total <= 0) continue;
    const double busy = static_cast<double>(after[c].first - before[c].first) / total;
    load.emplace_back(c == 0 ? busy + 1 : busy, static_cast<int>(c));
  }
  std::stable_sort(load.begin(), load.end());
  std::vector<int> out;
  for (std::size_t i = 0; i < load.size() && out.size() < n; ++i) out.push_back(load[i].second);
  return out;
}

void pin_to(int cpu) {
  if (g_cpus.pin) pin_to_cpu(cpu);
}

// --- children ------------------------------------------------------------------

constexpr int kMaxChildren = 16;
pid_t g_pids[kMaxChildren];
char g_logs[kMaxChildren][64];
std::atomic<int> g_count{0};

// Async-signal-safe: used by the signal handlers as well.
void kill_children() {
  const int n = g_count.load();
  kill_and_reap(std::span<const pid_t>(g_pids, static_cast<std::size_t>(n)));
  for (int i = 0; i < n; ++i) {
    g_pids[i] = -1;
    if (g_logs[i][0] != '\0') ::unlink(g_logs[i]);
  }
}

void on_signal(int sig) {
  static const char msg[] = "path_bench: stopped by a signal; children killed\n";
  kill_children();
  if (sig == SIGALRM) {
    static const char late[] = "path_bench: time limit reached\n";
    (void)!::write(STDERR_FILENO, late, sizeof late - 1);
  }
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  ::_exit(1);
}

int register_child(pid_t pid, const char* log) {
  const int i = g_count.load();
  if (i >= kMaxChildren) {
    ::kill(pid, SIGKILL);
    std::fprintf(stderr, "path_bench: too many children\n");
    std::exit(1);
  }
  g_pids[i] = pid;
  std::snprintf(g_logs[i], sizeof g_logs[i], "%s", log ? log : "");
  g_count.store(i + 1);
  return i;
}

struct Process {
  std::string name;
  std::string log;  // its standard error
  pid_t pid = -1;
};

// Starts the command `words`; standard error goes to a file.
Process spawn(const std::string& name, const std::vector<std::string>& words, int cpu) {
  char path[] = "/tmp/path_bench.XXXXXX";
  const int log_fd = ::mkostemp(path, O_CLOEXEC);
  if (log_fd < 0) fail("mkostemp");
  const pid_t pid = spawn_with_stderr(words, log_fd, [cpu] { pin_to(cpu); });
  ::close(log_fd);
  register_child(pid, path);
  return {name, path, pid};
}

std::optional<std::string> wait_for(const Process& p, std::string_view needle, int timeout_ms,
                                    std::size_t from = 0) {
  return wait_for_line(p.log, needle, timeout_ms, from);
}

[[noreturn]] void startup_failed(const Process& p, const std::string& what) {
  std::fprintf(stderr, "path_bench: %s: %s; its log:\n%s\n", p.name.c_str(), what.c_str(),
               read_file(p.log).c_str());
  std::exit(1);
}

// "{ts} broker listening on 127.a.b.c:{port}, dup=1"
uint16_t broker_port(const Process& broker) {
  const auto line = wait_for(broker, "broker listening on ", 5000);
  const std::optional<uint16_t> port = line ? listening_port(*line) : std::nullopt;
  if (!port) startup_failed(broker, "did not start");
  return *port;
}

// --- the forwarders (child processes) -----------------------------------------

enum class HopRole {
  Seal,    // datagram in, header and tag added (what edge A's capture path pays)
  Verify,  // packet in, tag checked, packet out unchanged (the broker's relay)
  Strip,   // packet in, tag checked, payload out (edge B's injection)
};

// Receive, do the role's HMAC work, send on; one blocking socket, one thread.
[[noreturn]] void hop(int fd, HopRole role, sockaddr_in next, pid_t parent) {
  namespace proto = nimbulink::proto;
  const HmacKey key(kKey);
  set_receive_timeout(fd, 500);
  static uint8_t buf[proto::kRecvBufLen];
  uint64_t seq = first_sequence();
  for (;;) {
    const bool seal = role == HopRole::Seal;
    const ssize_t r =
        seal ? receive_unless_orphaned(fd, buf + proto::kHeaderLen, proto::kMaxDataPayload, parent)
             : receive_unless_orphaned(fd, buf, sizeof buf, parent);
    if (r < 0) continue;
    const auto n = static_cast<std::size_t>(r);
    switch (role) {
      case HopRole::Seal: {
        buf[0] = proto::kMagic;
        buf[1] = static_cast<uint8_t>(proto::kVersion << 4 | proto::kind::kData);
        buf[2] = 1;
        buf[3] = 0;
        proto::put_u64(buf + proto::kOffSeq, ++seq);
        proto::put_u16(buf + proto::kOffPort, 5000);
        uint8_t m[32];
        key.mac(buf, proto::kHeaderLen + n, m);
        std::memcpy(buf + proto::kHeaderLen + n, m, proto::kTagLen);
        send_to(fd, buf, n + proto::kOverhead, next);
        break;
      }
      case HopRole::Verify:
        if (key.check(buf, n)) send_to(fd, buf, n, next);
        break;
      case HopRole::Strip:
        if (key.check(buf, n)) {
          send_to(fd, buf + proto::kHeaderLen, n - proto::kOverhead, next);
        }
        break;
    }
  }
}

pid_t start_hop(int fd, HopRole role, sockaddr_in next, int cpu) {
  const pid_t parent = ::getpid();
  const pid_t pid = fork_child([&] {
    pin_to(cpu);
    hop(fd, role, next, parent);
  });
  register_child(pid, nullptr);
  return pid;
}

// --- where datagrams are dropped ----------------------------------------------

// The sockets of one stage of a path (a process, a hop or the receiver), by
// inode, so that the kernel's per-socket drop counters can be summed per stage.
struct Stage {
  std::string name;
  std::vector<uint64_t> inodes;
  pid_t pid = -1;  // the process, if the stage is one of the children
};

uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

Stage stage_of(const Process& p) {
  return {p.name, socket_inodes(p.pid), p.pid};
}

Stage stage_of(const std::string& name, int fd, pid_t pid = -1) {
  return {name, {inode_of(fd)}, pid};
}

// CPU time of each stage's (main) thread so far, in nanoseconds (see
// run_time_ns). 0 for stages that are not a child process.
std::vector<uint64_t> cpu_ns(const std::vector<Stage>& stages) {
  std::vector<uint64_t> out;
  for (const Stage& st : stages) out.push_back(st.pid > 0 ? run_time_ns(st.pid) : 0);
  return out;
}

// Datagrams dropped so far by each stage's sockets (receive-buffer overflows,
// mostly).
std::vector<uint64_t> drops(const std::vector<Stage>& stages) {
  const std::vector<UdpSocket> table = udp_sockets();
  std::vector<uint64_t> out;
  for (const Stage& st : stages) {
    uint64_t sum = 0;
    for (uint64_t ino : st.inodes) {
      for (const UdpSocket& u : table) {
        if (u.inode == ino) sum += u.drops;
      }
    }
    out.push_back(sum);
  }
  return out;
}

// --- generator and receiver -----------------------------------------------------

// Datagram layout: bytes 0..7 send time, 8..11 trial number, 12..15 index.
constexpr std::size_t kStampLen = 16;

struct Target {
  std::string name;
  sockaddr_in entry;  // where the generator sends
  int rx_fd;          // the receiver's socket
  std::vector<Stage> stages;
};

struct Trial {
  double rate = 0;  // asked for; 0: as fast as the generator goes
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t dups = 0;
  double send_secs = 0;
  std::vector<uint64_t> latency_ns;

  double offered() const { return send_secs > 0 ? static_cast<double>(sent) / send_secs : 0; }
  double delivered() const { return send_secs > 0 ? static_cast<double>(received) / send_secs : 0; }
  uint64_t lost() const { return sent > received ? sent - received : 0; }
};

// With --trace, one line per trial on standard error, with the UTC time of
// day as the edges' log lines show it.
bool g_trace = false;

void trace(const std::string& target, std::size_t payload, double rate, const Trial& r) {
  if (!g_trace) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long day = ts.tv_sec % 86400;
  std::fprintf(stderr, "%02ld:%02ld:%02ld.%03ldZ trial %s %zu B rate %.0f: sent %llu lost %llu\n",
               day / 3600, day / 60 % 60, day % 60, ts.tv_nsec / 1000000, target.c_str(), payload,
               rate, static_cast<unsigned long long>(r.sent),
               static_cast<unsigned long long>(r.lost()));
}

class Harness {
 public:
  explicit Harness(int tx_fd) : tx_fd_(tx_fd) {}

  Trial run(const Target& t, std::size_t payload, double rate, double seconds, bool latency) {
    drain(t.rx_fd);
    Trial r;
    r.rate = rate;
    const uint32_t id = ++trial_;
    const uint64_t cap = rate > 0 ? static_cast<uint64_t>(rate * seconds) + 1
                                  : static_cast<uint64_t>(4e6 * seconds) + 1;
    std::vector<uint8_t> seen(cap, 0);
    if (latency) r.latency_ns.reserve(cap);
    std::atomic<uint64_t> total{kSending};
    std::atomic<uint64_t> done_at{0};

    std::thread rx([&] { receive(t.rx_fd, id, payload, seen, r, total, done_at, latency); });
    std::thread tx([&] { send(t.entry, id, payload, rate, seconds, cap, r); });
    tx.join();
    done_at.store(mono_ns());
    total.store(r.sent, std::memory_order_release);
    rx.join();
    trace(t.name, payload, rate, r);
    return r;
  }

 private:
  static constexpr uint64_t kSending = ~uint64_t{0};

  static void drain(int fd) {
    uint8_t buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }

  // Paced: datagram i is due at start + i / rate; a sender that fell behind
  // catches up in bursts of at most kTxBatch. Unpaced: bursts of kTxBatch
  // until the time is up.
  void send(const sockaddr_in& to, uint32_t id, std::size_t payload, double rate, double seconds,
            uint64_t cap, Trial& r) const {
    pin_to(g_cpus.generator);
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
    std::vector<Bytes> bufs(kTxBatch, Bytes(std::max(payload, kStampLen), 0x5a));
    mmsghdr msgs[kTxBatch];
    iovec iov[kTxBatch];
    for (unsigned b = 0; b < kTxBatch; ++b) {
      iov[b] = {bufs[b].data(), payload};
      msgs[b] = message(&iov[b], &to);
    }
    const uint64_t start = mono_ns();
    const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
    const uint64_t total = rate > 0 ? std::min<uint64_t>(cap, std::llround(rate * seconds)) : cap;
    uint64_t i = 0;
    while (i < total) {
      uint64_t now = mono_ns();
      uint64_t k = kTxBatch;
      if (rate > 0) {
        const auto due = std::min<uint64_t>(
            total, static_cast<uint64_t>(static_cast<double>(now - start) * rate / 1e9) + 1);
        if (due <= i) {
          const uint64_t at = start + static_cast<uint64_t>(static_cast<double>(i) * 1e9 / rate);
          if (at > now + 200000) {
            const uint64_t until = at - 100000;
            timespec ts{static_cast<time_t>(until / kNsPerSec),
                        static_cast<long>(until % kNsPerSec)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
          }
          continue;
        }
        k = std::min<uint64_t>(due - i, kTxBatch);
      } else {
        if (now >= end) break;
        k = std::min<uint64_t>(total - i, kTxBatch);
      }
      now = mono_ns();
      for (unsigned b = 0; b < k; ++b) {
        const auto index = static_cast<uint32_t>(i + b);
        std::memcpy(bufs[b].data(), &now, 8);
        std::memcpy(bufs[b].data() + 8, &id, 4);
        std::memcpy(bufs[b].data() + 12, &index, 4);
      }
      send_all(tx_fd_, msgs, static_cast<unsigned>(k));
      i += k;
    }
    r.sent = i;
    r.send_secs = static_cast<double>(mono_ns() - start) / 1e9;
  }

  // Spins on the socket (no wake-up delay in the figures) until everything
  // sent has arrived, or nothing came for 250 ms after the sender finished.
  static void receive(int fd, uint32_t id, std::size_t payload, std::vector<uint8_t>& seen,
                      Trial& r, const std::atomic<uint64_t>& total,
                      const std::atomic<uint64_t>& done_at, bool latency) {
    pin_to(g_cpus.receiver);
    static thread_local ReceiveBatch<kRxBatch> batch;
    uint64_t last = mono_ns();
    const uint64_t hard_end = last + 60 * kNsPerSec;
    for (;;) {
      const int n = batch.receive(fd);
      const uint64_t now = mono_ns();
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          if (batch.msgs[i].msg_len != payload) continue;
          uint64_t stamp;
          uint32_t trial, index;
          std::memcpy(&stamp, batch.bufs[i], 8);
          std::memcpy(&trial, batch.bufs[i] + 8, 4);
          std::memcpy(&index, batch.bufs[i] + 12, 4);
          if (trial != id || index >= seen.size()) continue;
          if (seen[index]) {
            ++r.dups;
            continue;
          }
          seen[index] = 1;
          ++r.received;
          if (latency) r.latency_ns.push_back(now - stamp);
        }
        last = now;
        continue;
      }
      const uint64_t sent = total.load(std::memory_order_acquire);
      if (sent != kSending) {
        if (r.received >= sent) return;
        if (now - std::max(last, done_at.load()) > 250000000) return;
      }
      if (now > hard_end) return;
    }
  }

  int tx_fd_;
  uint32_t trial_ = 0;
};

// --- measurements ---------------------------------------------------------------

struct Settings {
  double trial_secs = 1.0;
  double probe_secs = 0.5;
  int steps = 5;    // bisection steps after the probe
  int retries = 2;  // repeated trials per search (see Throughput::feed)
  double latency_rate = 2000;
  double latency_secs = 2.0;
  int latency_chunks = 4;  // alternating parts of the latency trial
};

struct Step {
  double rate;
  uint64_t lost;
};

// The search for the highest rate without loss: a probe at the generator's
// full speed gives the delivered rate S; then bisection between 0.3 S (taken
// as good) and 1.05 S (taken as too much), first at 0.9 S.
struct Throughput {
  double best = 0;           // highest offered rate with no loss
  double probe = 0;          // delivered at the generator's full speed
  double probe_offered = 0;  // what the generator offered then
  bool generator_bound = false;
  std::vector<Step> steps;
  std::string drops;  // per stage, over the whole search

  double lo = 0, hi = 0, next = 0;
  int decided = 0;  // rates found good or too high
  int retries = 0;
  bool retried = false;

  void begin(const Trial& p) {
    probe = p.delivered();
    probe_offered = p.offered();
    if (p.lost() == 0) {
      // Everything the generator offered arrived: the target is faster still.
      generator_bound = true;
      best = p.offered();
      return;
    }
    lo = 0.3 * probe;
    hi = 1.05 * probe;
    next = 0.9 * probe;
  }
  bool done(int wanted) const { return generator_bound || decided >= wanted; }

  // A rate that lost under 0.5 % is tried once more (at most `retries` times
  // per search): on a shared machine a single stall of a few milliseconds
  // costs that much, and one such trial would otherwise cut the search short.
  void feed(const Trial& r) {
    steps.push_back({r.offered(), r.lost()});
    if (r.lost() != 0 && r.lost() * 200 < r.sent && !retried && retries > 0) {
      --retries;
      retried = true;
      return;
    }
    retried = false;
    ++decided;
    if (r.lost() == 0) {
      best = std::max(best, r.offered());
      lo = next;
    } else {
      hi = next;
    }
    next = (lo + hi) / 2;
  }
};

struct Latency {
  double p50_us = 0, p99_us = 0, max_us = 0;
  uint64_t sent = 0, lost = 0;
  std::vector<uint64_t> samples;

  void add(Trial& r) {
    sent += r.sent;
    lost += r.lost();
    samples.insert(samples.end(), r.latency_ns.begin(), r.latency_ns.end());
  }
  void finish() {
    auto& v = samples;
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
      return static_cast<double>(v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)]) / 1000.0;
    };
    p50_us = at(0.50);
    p99_us = at(0.99);
    max_us = static_cast<double>(v.back()) / 1000.0;
  }
};

// CPU time per delivered datagram of each stage, over trials without loss.
struct CpuUse {
  uint64_t datagrams = 0;
  std::vector<uint64_t> ns;

  std::string text(const std::vector<Stage>& stages) const {
    if (datagrams == 0) return "no trial without loss";
    std::string out;
    for (std::size_t i = 0; i < stages.size() && i < ns.size(); ++i) {
      if (stages[i].pid <= 0) continue;
      char b[96];
      std::snprintf(b, sizeof b, "%s%s %.2f", out.empty() ? "" : ", ", stages[i].name.c_str(),
                    static_cast<double>(ns[i]) / 1000.0 / static_cast<double>(datagrams));
      out += b;
    }
    return out;
  }
};

struct Row {
  std::string path;
  std::size_t payload = 0;
  std::string target;
  Throughput tp;
  Latency lat;
  CpuUse cpu_fast, cpu_slow;  // search trials without loss; latency trials
  std::string cpu_text;
};

// One trial, with the stages' CPU time counted into `use` if nothing was lost.
Trial counted(Harness& h, const Target& t, std::size_t payload, double rate, double secs,
              bool latency, CpuUse& use) {
  const std::vector<uint64_t> before = cpu_ns(t.stages);
  Trial r = h.run(t, payload, rate, secs, latency);
  const std::vector<uint64_t> after = cpu_ns(t.stages);
  if (r.lost() == 0 && r.received > 0) {
    use.ns.resize(before.size(), 0);
    for (std::size_t i = 0; i < before.size(); ++i) use.ns[i] += after[i] - before[i];
    use.datagrams += r.received;
  }
  return r;
}

std::string kpps(double pps) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1fk", pps / 1000);
  return b;
}

void print_row(const Row& r) {
  std::printf("%-6s %7zu  %-22s %10.0f %10.0f %8.1f %8.1f %8.1f %5llu/%llu\n", r.path.c_str(),
              r.payload, r.target.c_str(), r.tp.best, r.tp.probe, r.lat.p50_us, r.lat.p99_us,
              r.lat.max_us, static_cast<unsigned long long>(r.lat.lost),
              static_cast<unsigned long long>(r.lat.sent));
  std::string steps;
  for (const Step& s : r.tp.steps) {
    steps += ' ';
    steps += kpps(s.rate);
    if (s.lost == 0) {
      steps += ":ok";
    } else {
      steps += ":lost";
      steps += std::to_string(s.lost);
    }
  }
  std::printf("         probe offered %s%s; trials:%s\n", kpps(r.tp.probe_offered).c_str(),
              r.tp.generator_bound ? " with no loss (generator-bound)" : "", steps.c_str());
  std::printf("         socket drops during the search: %s\n", r.tp.drops.c_str());
  std::printf("         %s\n", r.cpu_text.c_str());
  std::fflush(stdout);
}

void print_header() {
  std::printf("%-6s %7s  %-22s %10s %10s %8s %8s %8s %s\n", "path", "payload", "target",
              "pps@0loss", "probe pps", "p50 us", "p99 us", "max us", "lost/sent@lat");
  std::fflush(stdout);
}

// Edges next to their chain, for one path and size.
struct Pair {
  Row edges, chain;
};

std::string drop_text(const Target& t, const std::vector<uint64_t>& before) {
  const std::vector<uint64_t> after = drops(t.stages);
  std::string out;
  for (std::size_t i = 0; i < t.stages.size(); ++i) {
    if (i) out += ", ";
    out += t.stages[i].name;
    out += ' ';
    out += std::to_string(after[i] - before[i]);
  }
  return out;
}

// The two targets take turns, trial by trial, so that a change in the
// machine's load falls on both alike.
Pair measure(Harness& h, const std::string& path, const Target& edges, const Target& chain,
             std::size_t payload, const Settings& s) {
  Pair p;
  p.edges.path = p.chain.path = path;
  p.edges.payload = p.chain.payload = payload;
  p.edges.target = edges.name;
  p.chain.target = chain.name;
  Row* rows[2] = {&p.edges, &p.chain};
  const Target* targets[2] = {&edges, &chain};
  std::vector<uint64_t> before[2] = {drops(edges.stages), drops(chain.stages)};
  for (int i = 0; i < 2; ++i)
    rows[i]->tp.begin(h.run(*targets[i], payload, 0, s.probe_secs, false));
  for (Row* r : rows) r->tp.retries = s.retries;
  while (!rows[0]->tp.done(s.steps) || !rows[1]->tp.done(s.steps)) {
    for (int i = 0; i < 2; ++i) {
      Throughput& tp = rows[i]->tp;
      if (!tp.done(s.steps)) {
        tp.feed(counted(h, *targets[i], payload, tp.next, s.trial_secs, false, rows[i]->cpu_fast));
      }
    }
  }
  for (int i = 0; i < 2; ++i) rows[i]->tp.drops = drop_text(*targets[i], before[i]);
  for (int c = 0; c < s.latency_chunks; ++c) {
    for (int i = 0; i < 2; ++i) {
      Trial r = counted(h, *targets[i], payload, s.latency_rate, s.latency_secs / s.latency_chunks,
                        true, rows[i]->cpu_slow);
      rows[i]->lat.add(r);
    }
  }
  for (int i = 0; i < 2; ++i) {
    Row& r = *rows[i];
    r.lat.finish();
    r.cpu_text =
        "cpu us/datagram, search trials without loss: " + r.cpu_fast.text(targets[i]->stages) +
        "; at " + std::to_string(static_cast<int>(s.latency_rate)) +
        " pps: " + r.cpu_slow.text(targets[i]->stages);
    print_row(r);
  }
  return p;
}

// Sums "tx direct/relay=D/R" over the statistics lines after byte `from`.
std::pair<uint64_t, uint64_t> tx_counts(const Process& p, std::size_t from) {
  const std::string text = read_file(p.log);
  uint64_t d = 0, r = 0;
  const std::string key = "tx direct/relay=";
  for (std::size_t at = text.find(key, from); at != std::string::npos;
       at = text.find(key, at + 1)) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(text.c_str() + at + key.size(), "%llu/%llu", &a, &b) == 2) {
      d += a;
      r += b;
    }
  }
  return {d, r};
}

// The lines after byte `from` of the log that contain `needle`.
std::vector<std::string> lines_after(const Process& p, std::string_view needle, std::size_t from) {
  return lines_with(read_file(p.log), needle, from);
}

std::size_t log_size(const Process& p) {
  struct stat st {};
  return ::stat(p.log.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// The whole machine's CPU time from /proc/stat, in clock ticks: busy (all but
// idle and iowait), stolen by the hypervisor, and the total.
struct CpuTimes {
  uint64_t busy = 0, steal = 0, total = 0;
};

CpuTimes machine_times() {
  const std::string text = read_file("/proc/stat");
  unsigned long long v[8] = {};
  CpuTimes t;
  if (std::sscanf(text.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
    for (unsigned long long x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    t.steal = v[7];
  }
  return t;
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  const std::size_t cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return cut == std::string::npos ? text : text.substr(0, cut);
}

struct Verdict {
  bool met = true;
};

// The bars, per path and size, on the medians over the rounds.
void print_ratios(const std::vector<Pair>& pairs, Verdict& v) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (const Pair& p : pairs) {
    const std::pair<std::string, std::size_t> k{p.edges.path, p.edges.payload};
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  for (const auto& [path, payload] : keys) {
    std::vector<double> e_pps, c_pps, e_p99, c_p99, e_p50, c_p50;
    bool generator_bound = false;
    std::string each;
    for (const Pair& p : pairs) {
      if (p.edges.path != path || p.edges.payload != payload) continue;
      e_pps.push_back(p.edges.tp.best);
      c_pps.push_back(p.chain.tp.best);
      e_p99.push_back(p.edges.lat.p99_us);
      c_p99.push_back(p.chain.lat.p99_us);
      e_p50.push_back(p.edges.lat.p50_us);
      c_p50.push_back(p.chain.lat.p50_us);
      generator_bound = generator_bound || p.chain.tp.generator_bound;
      char b[64];
      std::snprintf(b, sizeof b, " %.0f%%/%.2fx", 100 * p.edges.tp.best / p.chain.tp.best,
                    p.edges.lat.p99_us / p.chain.lat.p99_us);
      each += b;
    }
    const double pps = median(c_pps) > 0 ? 100 * median(e_pps) / median(c_pps) : 0;
    const double p99 = median(c_p99) > 0 ? median(e_p99) / median(c_p99) : 0;
    const double p50 = median(c_p50) > 0 ? median(e_p50) / median(c_p50) : 0;
    const bool pps_ok = pps >= 85;
    const bool p99_ok = p99 > 0 && p99 <= 1.25;
    v.met = v.met && pps_ok && p99_ok;
    std::printf(
        "%-6s %4zu B: edges/chain pps %.1f%% (bar 85%%: %s), p99 %.2fx (bar 1.25x: %s), p50 "
        "%.2fx%s%s%s\n",
        path.c_str(), payload, pps, pps_ok ? "met" : "MISSED", p99, p99_ok ? "met" : "MISSED", p50,
        e_pps.size() > 1 ? "; per round pps/p99:" : "", e_pps.size() > 1 ? each.c_str() : "",
        generator_bound ? "  [chain generator-bound: its pps is a lower bound]" : "");
  }
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: path_bench [--quick] [--rounds 1..5] [--no-pin] [--trace] "
    "[--relay-only|--direct-only]\n"
    "\n"
    "The edges on loopback, relay path (edge A, broker, edge B) and direct path\n"
    "(edge A, edge B), each next to a chain of HMAC-checking forwarders: the highest\n"
    "loss-free rate and the one-way latency at 2,000 datagrams/s, 64 and 1400 bytes.\n"
    "\n"
    "  --quick        shorter trials and searches\n"
    "  --rounds N     rounds of every measurement, medians reported (default 1)\n"
    "  --no-pin       no CPU pinning\n"
    "  --trace        log every trial\n"
    "  --relay-only, --direct-only   one of the two paths\n"
    "\n"
    "CPU pinning: on a machine with 8 or more CPUs the five stages of a path (its\n"
    "three hops, the generator and the receiver) run on a CPU each, the five that\n"
    "were idlest over half a second at the start, the same for the edges and their\n"
    "chain. With fewer CPUs or --no-pin the scheduler places everything.\n";

int main(int argc, char** argv) {
  if (usage_asked(argc, argv, kUsage)) return 0;
  Settings s;
  bool run_relay = true, run_direct = true, no_pin = false;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::clamp(std::atoi(argv[++i]), 1, 5);
    } else if (a == "--quick") {
      s.trial_secs = 0.5;
      s.probe_secs = 0.3;
      s.steps = 4;
      s.retries = 1;
      s.latency_secs = 1.0;
      s.latency_chunks = 1;
    } else if (a == "--no-pin") {
      no_pin = true;
    } else if (a == "--trace") {
      g_trace = true;
    } else if (a == "--relay-only") {
      run_direct = false;
    } else if (a == "--direct-only") {
      run_relay = false;
    } else {
      return usage_error(kUsage);
    }
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  if (!no_pin && cpus >= 8) {
    const std::vector<int> idle = idlest_cpus(5);
    if (idle.size() == 5) g_cpus = {true, idle[0], idle[1], idle[2], idle[3], idle[4]};
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::atexit(kill_children);

  // 127.N.x.y of this run: N away from the ranges the process tests use.
  const std::string pre = "127." + std::to_string(216 + ::getpid() % 32) + ".";
  const std::string relay_broker_ip = pre + "0.1", direct_broker_ip = pre + "0.2";
  // Relay pair: sites 1 and 2 on x = 1, 2; direct pair on x = 3, 4.
  const std::string ra_bind = pre + "1.2", ra_bcast = pre + "1.3";
  const std::string rb_bind = pre + "2.2", rb_bcast = pre + "2.3";
  const std::string da_bind = pre + "3.2", da_bcast = pre + "3.3";
  const std::string db_bind = pre + "4.2", db_bcast = pre + "4.3";
  const uint16_t port =
      free_port_pair({ra_bind, ra_bcast, rb_bind, rb_bcast, da_bind, da_bcast, db_bind, db_bcast});
  const std::string lo = std::to_string(port) + "-" + std::to_string(port);
  const std::string hi = std::to_string(port + 1) + "-" + std::to_string(port + 1);

  // Sockets of this process and of the forwarders, before any child or thread.
  const int tx_fd = udp(pre + "7.1", 0, kHarnessBuffer);
  const int relay_rx = udp(rb_bcast, port, kHarnessBuffer);
  const int direct_rx = udp(db_bcast, port, kHarnessBuffer);
  const int r1 = udp(pre + "5.1", 0, kCaptureBuffer);
  const int r2 = udp(pre + "5.2", 0, kBrokerBuffer);
  const int r3 = udp(pre + "5.3", 0, kTunnelBuffer);
  const int d1 = udp(pre + "6.1", 0, kCaptureBuffer);
  const int d2 = udp(pre + "6.2", 0, kTunnelBuffer);

  auto edge_args = [&](int site, const std::string& broker, const std::string& bind,
                       const std::string& bcast, const char* mode, const char* stats) {
    return EdgeCommand{.program = NIMBULINK_BIN,
                       .broker = broker,
                       .site = site,
                       .key = kKey,
                       .bind = bind,
                       .bcast = bcast,
                       .capture = site == 1 ? lo : hi,
                       .inject = site == 1 ? hi : lo,
                       .mode = mode,
                       .stats = stats}
        .words();
  };
  auto broker_args = [&](const std::string& ip) {
    return broker_command(NIMBULINK_BIN, ip + ":0", kKey);
  };

  // The direct pair first: its punch window comes at most 45 s from now.
  std::optional<Process> dbroker, da, db, rbroker, ra, rb;
  uint64_t direct_started = 0;
  if (run_direct) {
    dbroker = spawn("direct broker", broker_args(direct_broker_ip), g_cpus.middle);
    const std::string addr_text = direct_broker_ip + ":" + std::to_string(broker_port(*dbroker));
    direct_started = mono_ns();
    da = spawn("direct edge A", edge_args(1, addr_text, da_bind, da_bcast, "p2p", "1"),
               g_cpus.first);
    db =
        spawn("direct edge B", edge_args(2, addr_text, db_bind, db_bcast, "p2p", "0"), g_cpus.last);
  }
  if (run_relay) {
    rbroker = spawn("relay broker", broker_args(relay_broker_ip), g_cpus.middle);
    const std::string addr_text = relay_broker_ip + ":" + std::to_string(broker_port(*rbroker));
    ra = spawn("relay edge A", edge_args(1, addr_text, ra_bind, ra_bcast, "relay", "0"),
               g_cpus.first);
    rb = spawn("relay edge B", edge_args(2, addr_text, rb_bind, rb_bcast, "relay", "0"),
               g_cpus.last);
  }
  const pid_t r1_pid = start_hop(r1, HopRole::Seal, local_address(r2), g_cpus.first);
  const pid_t r2_pid = start_hop(r2, HopRole::Verify, local_address(r3), g_cpus.middle);
  const pid_t r3_pid = start_hop(r3, HopRole::Strip, local_address(relay_rx), g_cpus.last);
  const pid_t d1_pid = start_hop(d1, HopRole::Seal, local_address(d2), g_cpus.first);
  const pid_t d2_pid = start_hop(d2, HopRole::Strip, local_address(direct_rx), g_cpus.last);

  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) ::signal(sig, on_signal);
  ::alarm(kAlarmSecs + static_cast<unsigned>(rounds - 1) * kAlarmSecsPerRound);

  char pinned[128];
  std::snprintf(pinned, sizeof pinned,
                ", pinned: hops A/mid/B on CPUs %d/%d/%d, generator %d, receiver %d", g_cpus.first,
                g_cpus.middle, g_cpus.last, g_cpus.generator, g_cpus.receiver);
  std::printf(
      "path_bench: loopback, %u CPUs%s\n"
      "pps: highest paced rate with no loss in a %.1f s trial (probe at full speed, then %d\n"
      "bisection steps; a loss under 0.5%% is tried again, at most %d times); latency: %.0f pps\n"
      "for %.1f s in %d parts; edges and chain take turns trial by trial; %d round(s), bars on\n"
      "the medians\n",
      cpus, g_cpus.pin ? pinned : ", no CPU placement", s.trial_secs, s.steps, s.retries,
      s.latency_rate, s.latency_secs, s.latency_chunks, rounds);
  print_header();

  const CpuTimes machine_before = machine_times();
  Harness h(tx_fd);
  const std::size_t sizes[] = {64, 1400};
  std::vector<Pair> pairs;
  Verdict verdict;

  if (run_relay) {
    if (!wait_for(*ra, "peer site 2 ONLINE", 10000)) startup_failed(*ra, "no peer online");
    if (!wait_for(*rb, "peer site 1 ONLINE", 10000)) startup_failed(*rb, "no peer online");
    const Target edges{
        "edges relay (3 procs)",
        ipv4(ra_bind, port),
        relay_rx,
        {stage_of(*ra), stage_of(*rbroker), stage_of(*rb), stage_of("receiver", relay_rx)}};
    const Target chain{"hmac chain (3 hops)",
                       local_address(r1),
                       relay_rx,
                       {stage_of("seal hop", r1, r1_pid), stage_of("verify hop", r2, r2_pid),
                        stage_of("strip hop", r3, r3_pid), stage_of("receiver", relay_rx)}};
    // Warm-up: first-packet lines, page faults.
    for (const Target* t : {&edges, &chain}) {
      if (h.run(*t, 64, 1000, 0.2, false).received == 0) {
        std::fprintf(stderr, "path_bench: nothing arrives through %s\n", t->name.c_str());
        return 1;
      }
    }
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t size : sizes) pairs.push_back(measure(h, "relay", edges, chain, size, s));
    }
  }

  std::string direct_note;
  if (run_direct) {
    const int left_ms =
        std::max<int>(1000, 56000 - static_cast<int>((mono_ns() - direct_started) / 1000000));
    std::fprintf(stderr, "path_bench: waiting up to %d ms for the direct path\n", left_ms);
    const auto up = wait_for(*da, "DIRECT path to site 2 UP", left_ms);
    if (!up) startup_failed(*da, "no direct path within the punch window");
    if (!wait_for(*db, "DIRECT path to site 1 UP", 5000)) startup_failed(*db, "no direct path");
    const Target edges{"edges direct (2 procs)",
                       ipv4(da_bind, port),
                       direct_rx,
                       {stage_of(*da), stage_of(*db), stage_of("receiver", direct_rx)}};
    const Target chain{"hmac chain (2 hops)",
                       local_address(d1),
                       direct_rx,
                       {stage_of("seal hop", d1, d1_pid), stage_of("strip hop", d2, d2_pid),
                        stage_of("receiver", direct_rx)}};
    for (const Target* t : {&edges, &chain}) {
      if (h.run(*t, 64, 1000, 0.2, false).received == 0) {
        std::fprintf(stderr, "path_bench: nothing arrives through %s\n", t->name.c_str());
        return 1;
      }
    }
    const std::size_t a_from = log_size(*da), b_from = log_size(*db);
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t size : sizes) pairs.push_back(measure(h, "direct", edges, chain, size, s));
    }
    // The statistics line of the period that ends after the last datagram.
    sleep_ms(1300);
    const auto [direct, relay] = tx_counts(*da, a_from);
    char note[256];
    std::snprintf(note, sizeof note,
                  "direct: edge A sent %llu DATA copies direct and %llu through the broker "
                  "during the measurements%s\n",
                  static_cast<unsigned long long>(direct), static_cast<unsigned long long>(relay),
                  relay == 0 ? "" : "  <-- not all of it went direct");
    direct_note = note;
    // Path changes while measuring (an overloaded edge may serve its ticks late).
    for (const auto& [who, from] : {std::pair{&*da, a_from}, std::pair{&*db, b_from}}) {
      for (const std::string& line : lines_after(*who, "DIRECT path to site", from)) {
        direct_note += "  " + who->name + ": " + line + "\n";
      }
    }
    if (relay != 0) verdict.met = false;
  }

  std::printf("\n");
  print_ratios(pairs, verdict);
  if (!direct_note.empty()) std::printf("%s", direct_note.c_str());
  const CpuTimes machine_after = machine_times();
  const double total = static_cast<double>(machine_after.total - machine_before.total);
  std::printf(
      "machine during the run: %.0f%% of all CPU time busy (this run included), %.1f%% stolen "
      "by the hypervisor; "
      "load average %s\n",
      total > 0 ? 100.0 * static_cast<double>(machine_after.busy - machine_before.busy) / total
                : 0.0,
      total > 0 ? 100.0 * static_cast<double>(machine_after.steal - machine_before.steal) / total
                : 0.0,
      load_average().c_str());
  std::printf("overall: %s\n", verdict.met ? "all bars met" : "some bar MISSED");
  kill_children();
  return 0;
}
