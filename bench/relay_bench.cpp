// Relay throughput of the broker process on loopback, next to two minimal
// single-threaded UDP forwarders measured in the same run:
//
//   plain: receive a datagram, send it unchanged to both receivers;
//   hmac:  the same, after checking its HMAC-SHA-256 tag with OpenSSL.
//
//   sender (site 1) --DATA--> broker | plain | hmac --> receiver (site 2)
//                                                  \--> receiver (site 3)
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
// machine between rounds cancels out. The target processes share one pinned
// core, the sending thread, the sealers and the receivers have their own
// (on machines with at least 12 cores).
//
// Every child (the broker, the forwarders) dies with this process
// (PR_SET_PDEATHSIG) and is killed at the end; an alarm ends a run that
// overstays its time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "hmac_key.hpp"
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

int udp_socket_on_loopback() {
  return udp(loopback(0), {kSocketBuffer, kSocketBuffer});
}

// --- the forwarders (child processes) ----------------------------------------

[[noreturn]] void forwarder(int fd, const sockaddr_in to[2], bool hmac, pid_t parent) {
  const HmacKey key(kKey);
  set_receive_timeout(fd, 500);
  static uint8_t buf[65536];
  for (;;) {
    const ssize_t n = receive_unless_orphaned(fd, buf, sizeof buf, parent);
    if (n < 0) continue;
    if (hmac && !key.check(buf, static_cast<std::size_t>(n))) continue;
    for (int i = 0; i < 2; ++i) send_to(fd, buf, static_cast<std::size_t>(n), to[i]);
  }
}

// CPU placement: the target (whichever runs) on one core, the sending thread,
// the sealers and each receiver on cores of their own, so that rounds compare
// like with like. Only on machines with enough cores; elsewhere the scheduler
// places everything.
constexpr int kTargetCpu = 2;
constexpr int kSenderCpu = 4;
constexpr int kSealerCpu = 6;     // kSealers consecutive cores
constexpr int kReceiverCpu = 10;  // two consecutive cores
bool g_pin = false;

void pin(int cpu) {
  if (g_pin) pin_to_cpu(cpu);
}

pid_t start_forwarder(int fd, const sockaddr_in to[2], bool hmac) {
  const pid_t parent = ::getpid();
  return fork_child([&] {
    pin(kTargetCpu);
    forwarder(fd, to, hmac, parent);
  });
}

// --- the broker (child process) ----------------------------------------------

struct BrokerProcess {
  pid_t pid = -1;
  int err_fd = -1;  // its standard error
  uint16_t port = 0;
};

BrokerProcess start_broker(const std::string& bin) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = spawn_with_stderr(broker_command(bin, "127.0.0.1:0", kKey), pipe_fds[1],
                                      [] { pin(kTargetCpu); });
  ::close(pipe_fds[1]);
  BrokerProcess b{pid, pipe_fds[0], 0};

  // "{ts} broker listening on 127.0.0.1:{port}, dup=1"
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{b.err_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(b.err_fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::optional<uint16_t> port = listening_port(text);
  if (!port) {
    std::fprintf(stderr, "relay_bench: broker did not start: %s\n", text.c_str());
    kill_and_reap(pid);
    std::exit(1);
  }
  b.port = *port;
  ::fcntl(b.err_fd, F_SETFL, O_NONBLOCK);
  return b;
}

// Reads and drops what the broker logged, so that its pipe never fills.
void drain_log(const BrokerProcess& b) {
  char buf[4096];
  while (::read(b.err_fd, buf, sizeof buf) > 0) {
  }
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
  pin(cpu);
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

  // Makes the receivers known to the broker: one PING each, PONG awaited.
  void register_receivers(uint16_t broker_port) {
    const sockaddr_in to = loopback(broker_port);
    for (int i = 0; i < 2; ++i) {
      Bytes ping(nimbulink::proto::kPingLen);
      auth_.seal(ping, nimbulink::proto::kind::kPing, kReceiverSites[i], ++seq_, 0, 8);
      send_to(receiver_fds_[i], ping.data(), ping.size(), to);
      pollfd p{receiver_fds_[i], POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        std::fprintf(stderr, "relay_bench: no PONG from the broker\n");
        std::exit(1);
      }
    }
  }

  // Drops whatever is still queued at the receivers.
  void quiet() {
    uint8_t buf[65536];
    for (int fd : receiver_fds_) {
      set_receive_timeout(fd, 50);
      while (::recv(fd, buf, sizeof buf, 0) >= 0) {
      }
    }
  }

  TrialResult trial(uint16_t target_port, pid_t target_pid, std::size_t payload, double seconds) {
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
                          std::ref(first[i]), std::ref(last[i]), kReceiverCpu + i);
    }

    std::vector<Slot> ring(kRing);
    for (std::size_t i = 0; i < kRing; ++i) {
      ring[i].data.assign(kChunk * len, 0x42);
      ring[i].state = 2 * i;
    }
    std::vector<std::thread> sealers;
    for (unsigned t = 0; t < kSealers; ++t) {
      sealers.emplace_back([&, t] {
        pin(kSealerCpu + static_cast<int>(t));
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
    pin(kSenderCpu);
    const sockaddr_in to = loopback(target_port);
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
    "usage: relay_bench [--rounds 1..15] [--seconds 0.2..5] [--only broker|plain|hmac]\n"
    "                   [--broker PATH] [--no-pin]\n"
    "\n"
    "The broker relaying one sender's DATA to two receivers on loopback at\n"
    "saturation, next to a plain and an HMAC-checking single-threaded forwarder.\n"
    "\n"
    "  --rounds N     rounds of every target and size, medians reported (default 5)\n"
    "  --seconds S    length of one trial (default 1)\n"
    "  --only T       one target alone, for profiling\n"
    "  --broker PATH  another nimbulink binary, for comparisons\n"
    "  --no-pin       no CPU pinning\n"
    "\n"
    "CPU pinning: on a machine with 12 or more CPUs the target (broker or\n"
    "forwarder) runs on CPU 2, the sending thread on CPU 4, the three sealers on\n"
    "CPUs 6-8 and the two receivers on CPUs 10 and 11. With fewer CPUs or\n"
    "--no-pin the scheduler places everything.\n";

int main(int argc, char** argv) {
  if (usage_asked(argc, argv, kUsage)) return 0;
  int rounds = 5;
  double seconds = 1.0;
  std::string only;                        // one target alone, for profiling: broker, plain or hmac
  std::string broker_bin = NIMBULINK_BIN;  // another build, for comparisons
  bool no_pin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "--no-pin") {
      no_pin = true;
      continue;
    }
    if (i + 1 >= argc) return usage_error(kUsage);
    const char* val = argv[++i];
    if (opt == "--rounds") {
      rounds = std::clamp(std::atoi(val), 1, 15);
    } else if (opt == "--broker") {
      broker_bin = val;
    } else if (opt == "--only") {
      only = val;
    } else if (opt == "--seconds") {
      seconds = std::clamp(std::atof(val), 0.2, 5.0);
    } else {
      return usage_error(kUsage);
    }
  }
  g_pin = !no_pin && std::thread::hardware_concurrency() >= 12;
  ::alarm(kAlarmSecs);  // the default action ends the process, and the children with it
  ::signal(SIGPIPE, SIG_IGN);

  // Sockets first, then the children, then threads (only ever inside a trial).
  Bench bench;
  const int plain_fd = udp_socket_on_loopback();
  const int hmac_fd = udp_socket_on_loopback();
  const pid_t plain = start_forwarder(plain_fd, bench.receivers(), false);
  const pid_t hmac = start_forwarder(hmac_fd, bench.receivers(), true);
  const BrokerProcess broker = start_broker(broker_bin);

  struct Target {
    const char* name;
    std::string_view key;
    uint16_t port;
    pid_t pid;
    bool is_broker;
  };
  const Target targets[] = {{"broker", "broker", broker.port, broker.pid, true},
                            {"plain forwarder", "plain", local_port(plain_fd), plain, false},
                            {"hmac forwarder", "hmac", local_port(hmac_fd), hmac, false}};
  const std::size_t sizes[] = {64, 1400};

  std::printf(
      "relay_bench: 1 sender -> target -> 2 receivers on 127.0.0.1, DATA packets at\n"
      "saturation, %d round(s) of %.1f s per target and size, medians; %u CPUs\n",
      rounds, seconds, std::thread::hardware_concurrency());
  if (!g_pin) {
    std::printf(
        "note: %s: no CPU placement; sender, receivers and target\n"
        "may share cores and the figures mean little\n",
        no_pin ? "--no-pin" : "fewer than 12 CPUs");
  }
  std::printf("%-8s %-16s %12s %14s %7s %9s  %s\n", "payload", "target", "offered pps",
              "delivered pps", "loss", "CPU us/p", "delivered per round (kpps)");

  // Per size and target: what each round measured.
  struct Series {
    std::vector<double> offered, delivered, loss, cpu_us;
  };
  std::vector<double> ratio_hmac[2], ratio_plain[2], cost_ratio_hmac[2];
  for (std::size_t si = 0; si < 2; ++si) {
    Series series[3];
    for (int r = 0; r < rounds; ++r) {
      // The order of the targets rotates from round to round.
      TrialResult round[3];
      for (std::size_t step = 0; step < 3; ++step) {
        const std::size_t ti = (step + static_cast<std::size_t>(r)) % 3;
        if (!only.empty() && only != targets[ti].key) continue;
        if (targets[ti].is_broker) {
          drain_log(broker);
          bench.register_receivers(broker.port);
        }
        round[ti] = bench.trial(targets[ti].port, targets[ti].pid, sizes[si], seconds);
        series[ti].offered.push_back(round[ti].offered_pps);
        series[ti].delivered.push_back(round[ti].delivered_pps);
        series[ti].loss.push_back(round[ti].loss);
        series[ti].cpu_us.push_back(round[ti].cpu_us);
      }
      if (!only.empty()) continue;
      if (round[2].delivered_pps > 0) {
        ratio_hmac[si].push_back(round[0].delivered_pps / round[2].delivered_pps);
      }
      if (round[1].delivered_pps > 0) {
        ratio_plain[si].push_back(round[0].delivered_pps / round[1].delivered_pps);
      }
      if (round[0].cpu_us > 0) cost_ratio_hmac[si].push_back(round[2].cpu_us / round[0].cpu_us);
    }
    for (std::size_t ti = 0; ti < 3; ++ti) {
      const Series& x = series[ti];
      if (x.delivered.empty()) continue;
      const double l = median(x.loss);
      std::string each;
      for (double v : x.delivered) {
        each += ' ';
        each += std::to_string(static_cast<int>(v / 1000 + 0.5));
      }
      std::printf("%-8zu %-16s %12.0f %14.0f %6.1f%% %9.2f  %s%s\n", sizes[si], targets[ti].name,
                  median(x.offered), median(x.delivered), 100 * l, median(x.cpu_us), each.c_str(),
                  l < 0.01 ? "  (sender-bound)" : "");
    }
  }
  // Ratios are taken within each round, between trials run back to back, and
  // their median reported: drift of the machine between rounds cancels out.
  for (std::size_t si = 0; si < 2 && only.empty(); ++si) {
    const double vs_hmac = 100 * median(ratio_hmac[si]);
    std::printf(
        "payload %4zu: broker/hmac-forwarder %.1f%% (bar 90%%: %s); broker/plain-forwarder "
        "%.1f%%; by CPU time per packet, broker vs hmac-forwarder %.1f%%\n",
        sizes[si], vs_hmac, vs_hmac >= 90 ? "met" : "MISSED", 100 * median(ratio_plain[si]),
        100 * median(cost_ratio_hmac[si]));
  }

  const pid_t children[] = {plain, hmac, broker.pid};
  kill_and_reap(children);
  return 0;
}
