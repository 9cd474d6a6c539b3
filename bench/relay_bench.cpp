// Relay throughput of the broker process on loopback, next to a minimal
// single-threaded UDP forwarder measured in the same run, which checks each
// packet's HMAC-SHA-256 tag with OpenSSL and sends it on to both receivers:
//
//   sender (site 1) --DATA--> broker | forwarder --> receiver (site 2)
//                                               \--> receiver (site 3)
//
// Method: saturation. The sender offers DATA packets as fast as it can (sealer
// threads prepare numbered chunks, one thread sends them in order with
// sendmmsg) for a fixed time; each receiver busy-polls its socket and counts
// the DATA packets it gets and the time from its first to its last. Delivered
// packets per second is that count over that time, averaged over both
// receivers: the forwarding rate the target sustains while it is never idle.
// Loss is what the target's socket could not take in; the sender must offer
// more than the target delivers (loss > 0), otherwise the figure measures the
// sender and is marked so. Beside it: the target's CPU time per forwarded
// packet (from /proc/PID/schedstat), which scheduling noise disturbs less.
//
// Each round runs every target once, in an order that rotates from round to
// round; the table shows medians over the rounds, and the broker's ratios are
// the medians of the ratios within each round, so that drift of a shared
// machine between rounds cancels out. The targets share one pinned core, the
// sending thread, the sealers and the receivers have their own (the idlest
// at the start, on machines with at least 12 cores).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "forwarder.hpp"
#include "proto/auth.hpp"
#include "proto/wire.hpp"

namespace {

using namespace nimbulink::bench;
using Bytes = std::vector<uint8_t>;

constexpr const char* kKey = "relay benchmark shared secret 0123456789";
constexpr int kSocketBuffer = 8 * 1024 * 1024;  // what the broker asks for
constexpr uint8_t kSenderSite = 1;
constexpr uint8_t kReceiverSites[2] = {2, 3};
constexpr std::size_t kChunk = 1024;  // packets per sealed chunk
constexpr std::size_t kRing = 16;     // chunks in flight
constexpr unsigned kSealers = 3;
constexpr unsigned kBatch = 64;  // sendmmsg / recvmmsg vector
constexpr unsigned kAlarmSecs = 240;

// CPU placement: the target (whichever runs) on one core, the sending
// thread, the sealers and each receiver on cores of their own, so that
// rounds compare like with like; -1: where the scheduler puts it.
struct Cpus {
  int target = -1, sender = -1;
  int sealers[kSealers] = {-1, -1, -1};
  int receivers[2] = {-1, -1};
};
Cpus g_cpus;

int udp_socket_on_loopback() {
  return udp(loopback(0), {kSocketBuffer, kSocketBuffer});
}

// --- the sender and the receivers (threads) -----------------------------------

struct Slot {
  Bytes data;
  std::atomic<uint64_t> state{0};  // 2k: free for chunk k; 2k + 1: chunk k sealed
};

struct TrialResult {
  double offered_pps = 0;
  double delivered_pps = 0;
  double loss = 0;    // fraction of the offered packets that did not arrive
  double cpu_us = 0;  // the target's CPU time per forwarded packet
};

// Counts DATA packets until `stop` is set and the socket stayed quiet for a while.
void receive(int fd, const std::atomic<bool>& stop, uint64_t& count, Clock::time_point& first,
             Clock::time_point& last, int cpu) {
  pin_to_cpu(cpu);
  static thread_local ReceiveBatch<kBatch> batch;
  // Busy polling: a receiver that never sleeps costs the target no wake-ups.
  auto heard = Clock::now();
  for (;;) {
    const int n = batch.receive(fd);
    const auto now = Clock::now();
    if (n <= 0) {
      if (stop.load(std::memory_order_relaxed) && now - heard > std::chrono::milliseconds(300)) {
        return;
      }
      continue;
    }
    heard = now;
    uint64_t data = 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = batch.bufs[i];
      if (batch.msgs[i].msg_len >= 30 && p[0] == nimbulink::proto::kMagic &&
          (p[1] & 0x0f) == nimbulink::proto::kind::kData) {
        ++data;
      }
    }
    if (data == 0) continue;
    if (count == 0) first = now;
    last = now;
    count += data;
  }
}

class Bench {
 public:
  Bench() : auth_(std::string_view(kKey)), seq_(first_sequence()) {
    sender_fd_ = udp_socket_on_loopback();
    for (int& fd : receiver_fds_) fd = udp_socket_on_loopback();
    for (int i = 0; i < 2; ++i) receivers_[i] = loopback(local_port(receiver_fds_[i]));
  }

  const sockaddr_in* receivers() const { return receivers_; }

  // Makes the receivers known to the broker at `to`: one PING each, PONG
  // awaited.
  void register_receivers(const sockaddr_in& to) {
    for (int i = 0; i < 2; ++i) {
      Bytes ping(nimbulink::proto::kPingLen);
      auth_.seal(ping, nimbulink::proto::kind::kPing, kReceiverSites[i], ++seq_, 0, 8);
      send_to(receiver_fds_[i], ping.data(), ping.size(), to);
      pollfd p{receiver_fds_[i], POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) give_up("no PONG from the broker");
    }
  }

  // Drops whatever is still queued at the receivers, or comes within 50 ms.
  void quiet() {
    sleep_ms(50);
    for (int fd : receiver_fds_) drain(fd);
  }

  TrialResult trial(const sockaddr_in& to, pid_t target_pid, std::size_t payload, double seconds) {
    quiet();
    const uint64_t cpu_before = run_time_ns(target_pid);
    const std::size_t len = payload + nimbulink::proto::kOverhead;
    const uint64_t base = seq_;
    std::atomic<bool> stop{false};
    std::atomic<bool> recv_stop{false};

    uint64_t counts[2] = {0, 0};
    Clock::time_point first[2], last[2];
    std::thread rx[2];
    for (int i = 0; i < 2; ++i) {
      rx[i] = std::thread(receive, receiver_fds_[i], std::cref(recv_stop), std::ref(counts[i]),
                          std::ref(first[i]), std::ref(last[i]), g_cpus.receivers[i]);
    }

    std::vector<Slot> ring(kRing);
    for (std::size_t i = 0; i < kRing; ++i) {
      ring[i].data.assign(kChunk * len, 0x42);
      ring[i].state = 2 * i;
    }
    std::vector<std::thread> sealers;
    for (unsigned t = 0; t < kSealers; ++t) {
      sealers.emplace_back([&, t] {
        pin_to_cpu(g_cpus.sealers[t]);
        for (uint64_t k = t; !stop.load(std::memory_order_relaxed); k += kSealers) {
          Slot& s = ring[k % kRing];
          while (s.state.load(std::memory_order_acquire) != 2 * k) {
            if (stop.load(std::memory_order_relaxed)) return;
            std::this_thread::yield();
          }
          for (std::size_t j = 0; j < kChunk; ++j) {
            auth_.seal({s.data.data() + j * len, len}, nimbulink::proto::kind::kData, kSenderSite,
                       base + k * kChunk + j + 1, 5000, payload);
          }
          s.state.store(2 * k + 1, std::memory_order_release);
        }
      });
    }

    // The sending thread is this one.
    pin_to_cpu(g_cpus.sender);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    uint64_t sent = 0;
    const auto start = Clock::now();
    const auto end = later(start, seconds);
    uint64_t k = 0;
    for (; Clock::now() < end; ++k) {
      Slot& s = ring[k % kRing];
      while (s.state.load(std::memory_order_acquire) != 2 * k + 1 && Clock::now() < end) {
        std::this_thread::yield();
      }
      if (s.state.load(std::memory_order_acquire) != 2 * k + 1) break;
      for (std::size_t j = 0; j < kChunk; j += kBatch) {
        for (unsigned b = 0; b < kBatch; ++b) {
          iov[b] = {s.data.data() + (j + b) * len, len};
          msgs[b] = message(&iov[b], &to);
        }
        send_all(sender_fd_, msgs, kBatch);
        sent += kBatch;
      }
      s.state.store(2 * (k + kRing), std::memory_order_release);
    }
    const double elapsed = seconds_since(start);
    stop = true;
    for (auto& t : sealers) t.join();
    recv_stop = true;
    for (auto& t : rx) t.join();
    seq_ = base + (k + kSealers + kRing) * kChunk + 1;

    TrialResult r;
    r.offered_pps = static_cast<double>(sent) / elapsed;
    double delivered = 0, received = 0;
    for (int i = 0; i < 2; ++i) {
      const double span = std::chrono::duration<double>(last[i] - first[i]).count();
      if (counts[i] > 1 && span > 0) delivered += static_cast<double>(counts[i]) / span;
      received += static_cast<double>(counts[i]);
    }
    r.delivered_pps = delivered / 2;
    if (counts[0] > 0) {
      r.cpu_us = static_cast<double>(run_time_ns(target_pid) - cpu_before) / 1000 /
                 static_cast<double>(counts[0]);
    }
    r.loss = sent ? 1.0 - received / 2 / static_cast<double>(sent) : 1.0;
    return r;
  }

 private:
  nimbulink::proto::Auth auth_;
  uint64_t seq_;
  int sender_fd_;
  int receiver_fds_[2];
  sockaddr_in receivers_[2];
};

}  // namespace

constexpr std::string_view kUsage =
    "usage: relay_bench [--rounds 1..15] [--seconds 0.2..5] [--only broker|forwarder]\n"
    "                   [--program PATH] [--no-pin]\n"
    "\n"
    "The broker relaying one sender's DATA to two receivers on loopback at\n"
    "saturation, next to an HMAC-checking single-threaded forwarder.\n"
    "\n"
    "  --rounds N      rounds of every target and size, medians reported (default 5)\n"
    "  --seconds S     length of one trial (default 1)\n"
    "  --only T        one target alone, for profiling\n"
    "  --program PATH  another nimbulink binary, for comparisons\n"
    "  --no-pin        no CPU pinning\n"
    "\n"
    "CPU pinning: on a machine with 12 or more CPUs the target (broker or\n"
    "forwarder), the sending thread, the three sealers and the two receivers run\n"
    "on a CPU each, the seven that were idlest over half a second at the start.\n"
    "With fewer CPUs or --no-pin the scheduler places everything.\n";

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 1.0;
  std::string only;  // one target alone, for profiling
  std::string program = NIMBULINK_BIN;
  bool no_pin = false;
  if (const std::optional<int> status = parse_command_line(
          argc, argv, kUsage,
          {number("--rounds", rounds, 1, 15), number("--seconds", seconds, 0.2, 5.0),
           choice("--only", only, {"broker", "forwarder"}), text("--program", program),
           flag("--no-pin", no_pin)})) {
    return *status;
  }
  if (!no_pin) {
    if (const std::vector<int> c = idlest_cpus(7, 12); !c.empty()) {
      g_cpus = {c[0], c[1], {c[2], c[3], c[4]}, {c[5], c[6]}};
    }
  }
  Children::kill_on_exit(kAlarmSecs);

  // Sockets first, then the children, then threads (only ever inside a trial).
  Bench bench;
  const int forwarder_fd = udp_socket_on_loopback();
  const sockaddr_in* to = bench.receivers();
  const pid_t forwarder = start_forwarder(
      forwarder_fd, kKey, {Work::Verify, {to[0], to[1]}, Fanout::SendtoEach, g_cpus.target});
  Installation inst(plan_of_this_run(0, 0), program, kKey);
  Daemon& broker = inst.start_broker({.prepare = [] { pin_to_cpu(g_cpus.target); }});

  struct Target {
    const char* name;
    std::string_view key;
    sockaddr_in to;
    pid_t pid;
  };
  const Target targets[] = {
      {"broker", "broker", ipv4(inst.plan().ip(0, 1), inst.broker_port()), broker.pid()},
      {"hmac forwarder", "forwarder", loopback(local_port(forwarder_fd)), forwarder}};
  const std::size_t sizes[] = {64, 1400};

  std::printf(
      "relay_bench: 1 sender -> target -> 2 receivers on loopback, DATA packets at\n"
      "saturation, %d round(s) of %.1f s per target and size, medians; %u CPUs\n",
      rounds, seconds, std::thread::hardware_concurrency());
  if (g_cpus.target < 0) {
    std::printf(
        "note: %s: no CPU placement; sender, receivers and target\n"
        "may share cores and the figures mean little\n",
        no_pin ? "--no-pin" : "fewer than 12 CPUs");
  }
  std::printf("%-8s %-16s %12s %14s %7s %9s  %s\n", "payload", "target", "offered pps",
              "delivered pps", "loss", "CPU us/p", "delivered per round (kpps)");

  const MachineLoad load;
  std::string ratios;
  for (std::size_t size : sizes) {
    Rounds<TrialResult> results(2);
    for (int r = 0; r < rounds; ++r) {
      results.run(r, [&](std::size_t t) -> std::optional<TrialResult> {
        if (!only.empty() && only != targets[t].key) return std::nullopt;
        if (t == 0) bench.register_receivers(targets[t].to);
        return bench.trial(targets[t].to, targets[t].pid, size, seconds);
      });
    }
    for (std::size_t t = 0; t < 2; ++t) {
      const std::vector<double> delivered = results.of(t, &TrialResult::delivered_pps);
      if (delivered.empty()) continue;
      const double loss = results.median_of(t, &TrialResult::loss);
      std::string each;
      for (double v : delivered) {
        each += ' ';
        each += std::to_string(static_cast<int>(v / 1000 + 0.5));
      }
      std::printf("%-8zu %-16s %12.0f %14.0f %6.1f%% %9.2f  %s%s\n", size, targets[t].name,
                  results.median_of(t, &TrialResult::offered_pps), median(delivered), 100 * loss,
                  results.median_of(t, &TrialResult::cpu_us), each.c_str(),
                  loss < 0.01 ? "  (sender-bound)" : "");
    }
    if (only.empty()) {
      char b[200];
      std::snprintf(b, sizeof b,
                    "payload %4zu: broker/forwarder delivered %.1f%%, CPU time per packet %.1f%%\n",
                    size, 100 * results.median_ratio(0, 1, &TrialResult::delivered_pps),
                    100 * results.median_ratio(0, 1, &TrialResult::cpu_us));
      ratios += b;
    }
  }
  std::printf("%s%s\n", ratios.c_str(), load.text().c_str());
  return 0;
}
