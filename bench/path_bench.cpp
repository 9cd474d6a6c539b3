// End-to-end figures of the edge on loopback: the relay path (edge -> broker
// -> edge) and the direct path (edge -> edge), each next to a chain of minimal
// single-threaded UDP forwarders that pay the same HMAC-SHA-256 costs:
//
//   relay:  generator -> edge A (relay) -> broker -> edge B -> receiver
//           generator -> seal hop -> verify hop -> strip hop -> receiver
//   direct: generator -> edge A (p2p) -> edge B -> receiver
//           generator -> seal hop -> strip hop -> receiver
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
// the machine's load falls on both alike; the ratios edges/chain are taken
// within each round and their medians reported.
//
// The brokers, the edges and the forwarders are child processes started at
// the beginning (the direct path's first, so that its punch window passes
// while the relay path is measured).
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "forwarder.hpp"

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

// --- the two paths ---------------------------------------------------------------

// With enough CPUs the stages of a path get cores of their own, the same for
// the edges and for the chain that stands next to them: the first hop (edge A
// or the sealing hop), the middle one (broker or verifying hop), the last one
// (edge B or the stripping hop), the generator and the receiver; -1: where
// the scheduler puts it.
struct Cpus {
  int first = -1, middle = -1, last = -1, generator = -1, receiver = -1;
};
Cpus g_cpus;

int cpu_of(Work w) {
  return w == Work::Seal ? g_cpus.first : w == Work::Verify ? g_cpus.middle : g_cpus.last;
}

int buffer_of(Work w) {
  return w == Work::Seal ? kCaptureBuffer : w == Work::Verify ? kBrokerBuffer : kTunnelBuffer;
}

// A path: the edges' mode, whether the broker carries the datagrams, the
// chain of forwarders that does the same work, and the line each edge logs
// once the path carries (with the other site's number between its parts).
struct PathCase {
  std::string name;
  std::string mode;
  bool via_broker;
  std::vector<Work> chain;
  std::string up_before, up_after;
  std::string up_line(int site) const { return up_before + std::to_string(site) + up_after; }
};

const PathCase kPaths[] = {
    {"relay", "relay", true, {Work::Seal, Work::Verify, Work::Strip}, "peer site ", " ONLINE"},
    {"direct", "p2p", false, {Work::Seal, Work::Strip}, "DIRECT path to site ", " UP"},
};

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

Stage stage_of(const std::string& name, Daemon& d) {
  return {name, socket_inodes(d.pid()), d.pid()};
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
  std::vector<uint64_t> out;
  for (const Stage& st : stages) {
    uint64_t sum = 0;
    for (const UdpSocket& u : udp_sockets(&st.inodes)) sum += u.drops;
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
    return r;
  }

 private:
  static constexpr uint64_t kSending = ~uint64_t{0};

  // Paced: datagram i is due at start + i / rate; a sender that fell behind
  // catches up in bursts of at most kTxBatch. Unpaced: bursts of kTxBatch
  // until the time is up.
  void send(const sockaddr_in& to, uint32_t id, std::size_t payload, double rate, double seconds,
            uint64_t cap, Trial& r) const {
    pin_to_cpu(g_cpus.generator);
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
    pin_to_cpu(g_cpus.receiver);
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

  // --quick: shorter trials and searches.
  static Settings quick() { return {0.5, 0.3, 4, 1, 2000, 1.0, 1}; }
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

  // Of all stages together.
  double per_datagram() const {
    uint64_t sum = 0;
    for (uint64_t x : ns) sum += x;
    return datagrams ? static_cast<double>(sum) / 1000.0 / static_cast<double>(datagrams) : 0;
  }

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

// --- a path's processes ------------------------------------------------------

// One path's processes: a broker and edges A (site 1) and B (site 2) in the
// path's mode, the chain of forwarders beside them, and the receiver's socket
// at B's broadcast address, where both deliver.
class PathRun {
 public:
  PathRun(const PathCase& c, int k, const std::string& program)
      : case_(c), inst_(plan_of_this_run(k, 2), program, kKey) {
    const Plan& plan = inst_.plan();
    rx_ = udp(ipv4(plan.bcast(2), plan.outward()), {kHarnessBuffer, kHarnessBuffer});
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      const int b = buffer_of(c.chain[i]);
      hop_fds_.push_back(udp(ipv4(plan.ip(9, static_cast<int>(i) + 1), 0), {b, b}));
    }
    inst_.start_broker({.prepare = [] { pin_to_cpu(g_cpus.middle); }});
    started_ns_ = mono_ns();
    for (int cpu : {g_cpus.first, g_cpus.last}) {
      // Edge A's statistics lines of the direct path tell how its copies went.
      const EdgeOptions o{.stats = !c.via_broker && cpu == g_cpus.first ? "1" : "0"};
      inst_.start_edge(c.mode, o, {.prepare = [cpu] { pin_to_cpu(cpu); }});
    }
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      const sockaddr_in next =
          i + 1 < c.chain.size() ? local_address(hop_fds_[i + 1]) : local_address(rx_);
      hop_pids_.push_back(start_forwarder(
          hop_fds_[i], kKey, {c.chain[i], {next}, Fanout::SendtoEach, cpu_of(c.chain[i])}));
    }
  }

  // Once both edges carry the path (a direct path waits for the punch window,
  // at most 56 s from the start), the edges and the chain as targets.
  std::pair<Target, Target> targets() {
    Daemon& a = inst_.edge(1);
    Daemon& b = inst_.edge(2);
    int wait_ms = 10000;
    if (!case_.via_broker) {
      wait_ms = std::max(1000, 56000 - static_cast<int>((mono_ns() - started_ns_) / 1000000));
      std::fprintf(stderr, "path_bench: waiting up to %d ms for the direct path\n", wait_ms);
    }
    a.expect(case_.up_line(2), wait_ms);
    b.expect(case_.up_line(1), 5000);
    const std::string n = std::to_string(case_.chain.size());
    Target edges{"edges " + case_.name + " (" + n + " procs)",
                 ipv4(inst_.plan().bind(1), inst_.plan().outward()),
                 rx_,
                 {stage_of(case_.name + " edge A", a)}};
    if (case_.via_broker) edges.stages.push_back(stage_of(case_.name + " broker", inst_.broker()));
    edges.stages.push_back(stage_of(case_.name + " edge B", b));
    edges.stages.push_back(stage_of("receiver", rx_));
    Target chain{"hmac chain (" + n + " hops)", local_address(hop_fds_[0]), rx_, {}};
    const char* names[] = {"seal hop", "verify hop", "strip hop"};
    for (std::size_t i = 0; i < case_.chain.size(); ++i) {
      chain.stages.push_back(
          stage_of(names[static_cast<int>(case_.chain[i])], hop_fds_[i], hop_pids_[i]));
    }
    chain.stages.push_back(stage_of("receiver", rx_));
    return {edges, chain};
  }

  const PathCase& path() const { return case_; }
  Daemon& edge(int site) { return inst_.edge(site); }

 private:
  const PathCase& case_;
  Installation inst_;
  int rx_ = -1;
  std::vector<int> hop_fds_;
  std::vector<pid_t> hop_pids_;
  uint64_t started_ns_ = 0;
};

// Sums "tx direct/relay=D/R" over the statistics lines after byte `from`.
std::pair<uint64_t, uint64_t> tx_counts(const std::string& log, std::size_t from) {
  uint64_t d = 0, r = 0;
  const std::string key = "tx direct/relay=";
  for (std::size_t at = log.find(key, from); at != std::string::npos; at = log.find(key, at + 1)) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(log.c_str() + at + key.size(), "%llu/%llu", &a, &b) == 2) {
      d += a;
      r += b;
    }
  }
  return {d, r};
}

// A direct path's measurements went direct: what edge A's statistics lines
// say of its copies, and the path changes of either edge while measuring
// (an overloaded edge may serve its ticks late).
std::string direct_note(PathRun& run, std::size_t a_from, std::size_t b_from) {
  sleep_ms(1300);  // the statistics line of the period that ends after the last datagram
  const auto [direct, relay] = tx_counts(run.edge(1).log(), a_from);
  char b[256];
  std::snprintf(b, sizeof b,
                "direct: edge A sent %llu DATA copies direct and %llu through the broker during "
                "the measurements%s\n",
                static_cast<unsigned long long>(direct), static_cast<unsigned long long>(relay),
                relay == 0 ? "" : "  <-- not all of it went direct");
  std::string note = b;
  for (const auto& [site, from] : {std::pair{1, a_from}, std::pair{2, b_from}}) {
    for (const std::string& line : lines_with(run.edge(site).log(), "DIRECT path to site", from)) {
      note += "  edge " + std::string(site == 1 ? "A" : "B") + ": " + line + "\n";
    }
  }
  return note;
}

// Per path and size, the medians over the rounds of the ratios edges/chain.
void print_ratios(const std::vector<Pair>& pairs) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (const Pair& p : pairs) {
    const std::pair<std::string, std::size_t> k{p.edges.path, p.edges.payload};
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  for (const auto& [path, payload] : keys) {
    std::vector<double> pps, p99, p50, cpu;
    bool generator_bound = false;
    std::string each;
    for (const Pair& p : pairs) {
      if (p.edges.path != path || p.edges.payload != payload) continue;
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
      pps.push_back(ratio(p.edges.tp.best, p.chain.tp.best));
      p99.push_back(ratio(p.edges.lat.p99_us, p.chain.lat.p99_us));
      p50.push_back(ratio(p.edges.lat.p50_us, p.chain.lat.p50_us));
      cpu.push_back(ratio(p.edges.cpu_fast.per_datagram(), p.chain.cpu_fast.per_datagram()));
      generator_bound = generator_bound || p.chain.tp.generator_bound;
      char b[64];
      std::snprintf(b, sizeof b, " %.0f%%/%.2fx", 100 * pps.back(), p99.back());
      each += b;
    }
    std::printf(
        "%-6s %4zu B: edges/chain pps %.1f%%, CPU per datagram %.1f%%, p99 %.2fx, p50 "
        "%.2fx%s%s%s\n",
        path.c_str(), payload, 100 * median(pps), 100 * median(cpu), median(p99), median(p50),
        pps.size() > 1 ? "; per round pps/p99:" : "", pps.size() > 1 ? each.c_str() : "",
        generator_bound ? "  [chain generator-bound: its pps is a lower bound]" : "");
  }
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: path_bench [--quick] [--rounds 1..5] [--only relay|direct] [--program PATH]\n"
    "                  [--no-pin]\n"
    "\n"
    "The edges on loopback, relay path (edge A, broker, edge B) and direct path\n"
    "(edge A, edge B), each next to a chain of HMAC-checking forwarders: the highest\n"
    "loss-free rate, CPU time per datagram and the one-way latency at 2,000\n"
    "datagrams/s, 64 and 1400 bytes.\n"
    "\n"
    "  --quick         shorter trials and searches\n"
    "  --rounds N      rounds of every measurement, medians reported (default 1)\n"
    "  --only PATH     one of the two paths\n"
    "  --program PATH  another nimbulink binary, for comparisons\n"
    "  --no-pin        no CPU pinning\n"
    "\n"
    "CPU pinning: on a machine with 8 or more CPUs the five stages of a path (its\n"
    "three hops, the generator and the receiver) run on a CPU each, the five that\n"
    "were idlest over half a second at the start, the same for the edges and their\n"
    "chain. With fewer CPUs or --no-pin the scheduler places everything.\n";

int main(int argc, char** argv) {
  Settings s;
  bool quick = false, no_pin = false;
  int rounds = 1;
  std::string only, program = NIMBULINK_BIN;
  if (const std::optional<int> status =
          parse_command_line(argc, argv, kUsage,
                             {flag("--quick", quick), number("--rounds", rounds, 1, 5),
                              choice("--only", only, {"relay", "direct"}),
                              text("--program", program), flag("--no-pin", no_pin)})) {
    return *status;
  }
  if (quick) s = Settings::quick();
  if (!no_pin) {
    const std::vector<int> idle = idlest_cpus(5, 8);
    if (!idle.empty()) g_cpus = {idle[0], idle[1], idle[2], idle[3], idle[4]};
  }
  Children::kill_on_exit(kAlarmSecs + static_cast<unsigned>(rounds - 1) * kAlarmSecsPerRound);

  // The direct path first: its punch window comes at most 45 s from now.
  const int tx_fd = udp(ipv4("127.0.0.1", 0), {kHarnessBuffer, kHarnessBuffer});
  std::vector<std::unique_ptr<PathRun>> runs;
  for (int k : {1, 0}) {
    if (only.empty() || only == kPaths[k].name) {
      runs.push_back(std::make_unique<PathRun>(kPaths[k], k, program));
    }
  }
  std::reverse(runs.begin(), runs.end());

  char pinned[128];
  std::snprintf(pinned, sizeof pinned,
                ", pinned: hops A/mid/B on CPUs %d/%d/%d, generator %d, receiver %d", g_cpus.first,
                g_cpus.middle, g_cpus.last, g_cpus.generator, g_cpus.receiver);
  std::printf(
      "path_bench: loopback, %u CPUs%s\n"
      "pps: highest paced rate with no loss in a %.1f s trial (probe at full speed, then %d\n"
      "bisection steps; a loss under 0.5%% is tried again, at most %d times); latency: %.0f pps\n"
      "for %.1f s in %d parts; edges and chain take turns trial by trial; %d round(s), medians\n"
      "of the ratios\n",
      std::thread::hardware_concurrency(), g_cpus.first >= 0 ? pinned : ", no CPU placement",
      s.trial_secs, s.steps, s.retries, s.latency_rate, s.latency_secs, s.latency_chunks, rounds);
  print_header();

  const MachineLoad load;
  Harness h(tx_fd);
  std::vector<Pair> pairs;
  std::string note;
  for (const std::unique_ptr<PathRun>& run : runs) {
    const auto [edges, chain] = run->targets();
    // Warm-up: first-packet lines, page faults.
    for (const Target* t : {&edges, &chain}) {
      if (h.run(*t, 64, 1000, 0.2, false).received == 0) {
        give_up("nothing arrives through " + t->name);
      }
    }
    const std::size_t a_from = run->edge(1).log().size(), b_from = run->edge(2).log().size();
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t size : {64, 1400}) {
        pairs.push_back(measure(h, run->path().name, edges, chain, size, s));
      }
    }
    if (!run->path().via_broker) note += direct_note(*run, a_from, b_from);
  }
  std::printf("\n");
  print_ratios(pairs);
  std::printf("%s%s\n", note.c_str(), load.text().c_str());
  return 0;
}
