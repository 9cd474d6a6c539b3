// One broker and N real edges on loopback, for N = 2, 16, 64 and 254: what a
// large installation costs.
//
//   relay mode, per N:
//     - time from the first edge's start until every edge has logged every
//       other site ONLINE;
//     - the size of the broker PONG an edge gets (probed once as site 255 and
//       corrected for the probe's own list entry and record);
//     - resident memory of the broker and of the edges (median, largest);
//     - CPU per second at idle (PINGs only) of the broker and of an edge;
//     - a stream of numbered datagrams at a fixed rate into site 1's capture
//       port: the fraction each other site injects (and any duplicate), and
//       the broker's CPU time per relayed copy, idle work subtracted;
//     - beside it, in the same rounds, minimal forwarders that verify each
//       packet's tag once and send the same bytes to the same N - 1 tunnel
//       sockets: one with a sendto per copy, one with a single sendmmsg per
//       packet. The bench seals their packets as site 255, so every edge's
//       replay window takes them as new;
//     - the same two forwarders sending to N - 1 sockets nobody reads (no
//       receiver wakes): the cost of the sends alone.
//   p2p mode, N = 254 only (--p2p): every edge punches every other in the
//     same window; how long until all N (N - 1) direct paths are up, and what
//     the edges burn meanwhile.
//
// Each site has its own 127.X.S.x addresses (capture on .2, injection to .3),
// so that no edge captures another's injections. All traffic stays on
// loopback. Rounds rotate the order of the three stream targets; the table
// shows medians, and the ratios to the forwarder are medians of the ratios
// within each round. Printed as a table and written as CSV (--csv FILE).
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
using namespace std::chrono_literals;

constexpr const char* kKey = "scale benchmark shared secret 0123456789";
constexpr uint8_t kProbeSite = 255;
constexpr std::size_t kPayload = 200;
constexpr unsigned kAlarmSecs = 900;
constexpr Buffers kBuffers = {4 << 20, 4 << 20};

// --- an installation and what its logs say -----------------------------------------

// One broker and N edges, with what their logs say: the sites each edge has
// online and with a direct path up, each site's tunnel socket as the broker
// saw it, and the edges' LOST broker lines.
class Sites {
 public:
  Sites(const std::string& program, int n)
      : inst_(plan_of_this_run(0, n), program, kKey), n_(n), online_(n), direct_(n) {}

  const Plan& plan() const { return inst_.plan(); }
  Daemon& broker() { return inst_.broker(); }
  std::deque<Daemon>& edges() { return inst_.edges(); }
  uint16_t broker_port() const { return inst_.broker_port(); }
  const std::map<int, sockaddr_in>& tunnels() const { return tunnel_; }
  uint64_t lost() const { return lost_; }
  Clock::time_point edges_started() const { return edges_started_; }

  // The broker, then the edges in `mode`: the seconds from the first edge's
  // start until every edge saw every other site online, or nothing.
  std::optional<double> start(const std::string& mode, std::chrono::seconds timeout) {
    inst_.start_broker();
    edges_started_ = Clock::now();
    for (int s = 1; s <= n_; ++s) inst_.start_edge(mode);
    return wait([&] { return count(online_) == full(); }, timeout);
  }

  // Reads every log and notes what it says.
  void pump() {
    inst_.broker().each_new_line([&](std::string_view l) {
      // " site S ONLINE (a.b.c.d:port)" and " site S: address A -> B"
      std::optional<int> site = number_after(l, " site ");
      if (!site) return;
      std::size_t at = std::string_view::npos;
      if (l.find(" ONLINE (") != std::string_view::npos) at = l.find(" ONLINE (") + 9;
      if (l.find(" -> ") != std::string_view::npos) at = l.find(" -> ") + 4;
      if (at == std::string_view::npos) return;
      const std::string a(l.substr(at));
      const std::size_t colon = a.rfind(':');
      if (colon == std::string::npos) return;
      tunnel_[*site] =
          ipv4(a.substr(0, colon), static_cast<uint16_t>(std::atoi(a.c_str() + colon + 1)));
    });
    for (int i = 0; i < n_; ++i) {
      inst_.edge(i + 1).each_new_line([&](std::string_view l) {
        if (l.find(" ONLINE") != std::string_view::npos) {
          if (auto s = number_after(l, "peer site ")) online_[i][*s] = true;
        } else if (l.find(" OFFLINE") != std::string_view::npos) {
          if (auto s = number_after(l, "peer site ")) online_[i][*s] = false;
        } else if (l.find(" UP via ") != std::string_view::npos) {
          if (auto s = number_after(l, "DIRECT path to site ")) direct_[i][*s] = true;
        } else if (l.find(" DOWN ") != std::string_view::npos) {
          if (auto s = number_after(l, "DIRECT path to site ")) direct_[i][*s] = false;
        } else if (l.find(" LOST broker ") != std::string_view::npos) {
          ++lost_;  // a starved edge: its figures and the forwarders' targets are off
        }
      });
    }
  }

  // Pairs of sites (a, b) with a direct path from b to a up.
  std::size_t direct_pairs() const { return count(direct_); }
  std::size_t full() const { return static_cast<std::size_t>(n_) * (n_ - 1); }

  // Pumps until `done` or the time is up; the seconds since the edges'
  // start it took, or nothing.
  template <typename F>
  std::optional<double> wait(F done, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pump();
      if (done()) return seconds_since(edges_started_);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  void stop() { inst_.stop(); }

 private:
  static std::size_t count(const std::vector<std::bitset<256>>& v) {
    std::size_t c = 0;
    for (const auto& b : v) c += b.count();
    return c;
  }

  Installation inst_;
  int n_;
  std::vector<std::bitset<256>> online_;  // per edge: sites logged ONLINE
  std::vector<std::bitset<256>> direct_;  // per edge: sites with a direct path UP
  std::map<int, sockaddr_in> tunnel_;     // per site: its tunnel socket, as the broker saw it
  uint64_t lost_ = 0;
  Clock::time_point edges_started_;
};

// --- the probe, the stream and its receivers -----------------------------------------

// The size of the PONG an edge of an N-site installation gets, from one probe
// PING as site 255.
std::size_t pong_size(const Sites& sites, nimbulink::proto::Auth& auth) {
  const int fd = udp(ipv4(sites.plan().ip(0, 2), 0), kBuffers, SOCK_NONBLOCK);
  std::vector<uint8_t> ping(nimbulink::proto::kPingLen);
  auth.seal(ping, nimbulink::proto::kind::kPing, kProbeSite, first_sequence(), 0, 8);
  send_to(fd, ping.data(), ping.size(), ipv4(sites.plan().ip(0, 1), sites.broker_port()));
  pollfd p{fd, POLLIN, 0};
  std::vector<uint8_t> buf(65536);
  ssize_t got = -1;
  if (::poll(&p, 1, 2000) == 1) got = ::recv(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  if (got <= 0) return 0;
  // The probe's PONG lists N + 1 sites and has N records; an edge's lists N
  // and has N - 1.
  return static_cast<std::size_t>(got) - 1 - nimbulink::proto::kRecordV4Len;
}

// Counts the numbered datagrams each site injects, on one socket per site.
class Receivers {
 public:
  Receivers(const Plan& plan, int n) : n_(n), seen_(n + 1), dups_(n + 1, 0) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    fds_.assign(n + 1, -1);
    for (int s = 2; s <= n; ++s) {
      fds_[s] = udp(ipv4(plan.bcast(s), plan.outward()), kBuffers, SOCK_NONBLOCK);
      epoll_event ev{EPOLLIN, {}};
      ev.data.u32 = static_cast<uint32_t>(s);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fds_[s], &ev);
    }
  }
  ~Receivers() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(ep_);
  }

  void reset(std::size_t expected) {
    for (auto& v : seen_) v.assign(expected, false);
    std::fill(dups_.begin(), dups_.end(), 0);
  }

  // Reads until `until`.
  void run_until(Clock::time_point until, uint32_t phase) {
    epoll_event evs[256];
    uint8_t buf[2048];
    while (Clock::now() < until) {
      const int k = ::epoll_wait(ep_, evs, 256, 5);
      for (int i = 0; i < k; ++i) {
        const int s = static_cast<int>(evs[i].data.u32);
        for (;;) {
          const ssize_t got = ::recv(fds_[s], buf, sizeof buf, 0);
          if (got < 8) break;
          uint32_t ph, idx;
          std::memcpy(&ph, buf, 4);
          std::memcpy(&idx, buf + 4, 4);
          if (ph != phase || idx >= seen_[s].size()) continue;
          if (seen_[s][idx]) {
            ++dups_[s];
          } else {
            seen_[s][idx] = true;
          }
        }
      }
    }
  }

  // The smallest delivered fraction over the sites, and all duplicates.
  double min_fraction() const {
    double m = 1;
    for (int s = 2; s <= n_; ++s) {
      const double got = static_cast<double>(std::count(seen_[s].begin(), seen_[s].end(), true));
      m = std::min(m, seen_[s].empty() ? 0 : got / static_cast<double>(seen_[s].size()));
    }
    return m;
  }
  uint64_t duplicates() const {
    uint64_t d = 0;
    for (uint64_t x : dups_) d += x;
    return d;
  }

 private:
  int n_;
  int ep_;
  std::vector<int> fds_;
  std::vector<std::vector<bool>> seen_;
  std::vector<uint64_t> dups_;
};

// A target of the stream: where its datagrams go (sealed as site 255 for
// the forwarders), and whose CPU time counts, less its idle share of a core.
struct StreamTarget {
  sockaddr_in to;
  bool sealed;
  pid_t pid;
  double idle_share = 0;
};

struct StreamResult {
  double fraction = 0;
  double dups = 0;
  double cpu_per_copy_us = 0;
};

// A stream of `count` numbered 200-byte datagrams at `pps` to the port that
// site 1 captures, with a phase number of its own each time it is sent.
class Stream {
 public:
  Stream(const Plan& plan, std::size_t count, double pps, uint32_t phase)
      : fd_(udp(ipv4(plan.ip(0, 2), 0), kBuffers)),
        port_(plan.outward()),
        count_(count),
        pps_(pps),
        phase_(phase) {}
  ~Stream() { ::close(fd_); }

  // Sends it to `t` and measures t's CPU time per copy, `copies` to a
  // datagram; the receivers, if any, count what each site injects.
  StreamResult run(const StreamTarget& t, int copies, Receivers* rx) {
    namespace proto = nimbulink::proto;
    ++phase_;
    std::vector<uint8_t> pkt(kPayload + proto::kOverhead);
    const uint64_t cpu0 = run_time_ns(t.pid);
    const auto start = Clock::now();
    std::thread receiver;
    if (rx) {
      rx->reset(count_);
      receiver = std::thread([&] { rx->run_until(later(start, count_ / pps_ + 1.0), phase_); });
    }
    for (std::size_t i = 0; i < count_; ++i) {
      std::this_thread::sleep_until(later(start, static_cast<double>(i) / pps_));
      uint8_t* body = t.sealed ? pkt.data() + proto::kHeaderLen : pkt.data();
      const auto idx = static_cast<uint32_t>(i);
      std::memcpy(body, &phase_, 4);
      std::memcpy(body + 4, &idx, 4);
      const std::size_t len =
          t.sealed ? auth_.seal(pkt, proto::kind::kData, kProbeSite, ++seq_, port_, kPayload)
                   : kPayload;
      send_to(fd_, pkt.data(), len, t.to);
    }
    if (rx) {
      receiver.join();
    } else {
      std::this_thread::sleep_for(200ms);
    }
    const double elapsed = seconds_since(start);
    StreamResult r;
    if (rx) {
      r.fraction = rx->min_fraction();
      r.dups = static_cast<double>(rx->duplicates());
    }
    const double busy_us =
        static_cast<double>(run_time_ns(t.pid) - cpu0) / 1000 - t.idle_share * elapsed * 1e6;
    r.cpu_per_copy_us = std::max(0.0, busy_us) / (static_cast<double>(count_) * copies);
    return r;
  }

 private:
  nimbulink::proto::Auth auth_{std::string_view(kKey)};
  uint64_t seq_ = first_sequence();
  int fd_;
  uint16_t port_;  // the one every site but 1 injects to
  std::size_t count_;
  double pps_;
  uint32_t phase_;
};

// The two forwarders, verifying each packet's tag once and sending it to
// every address of `to`: a sendto per copy, and one sendmmsg per packet.
struct Forwarders {
  int fds[2];
  pid_t pids[2];

  Forwarders(const Plan& plan, const std::vector<sockaddr_in>& to) {
    const Fanout fanouts[2] = {Fanout::SendtoEach, Fanout::OneSendmmsg};
    for (int i = 0; i < 2; ++i) {
      fds[i] = udp(ipv4(plan.ip(0, 2), 0), kBuffers);
      pids[i] = start_forwarder(fds[i], kKey, {Work::Verify, to, fanouts[i]});
    }
  }
  ~Forwarders() {
    for (int i = 0; i < 2; ++i) {
      Children::stop(pids[i]);
      ::close(fds[i]);
    }
  }
  StreamTarget target(int i) const { return {local_address(fds[i]), true, pids[i]}; }
};

struct Row {
  int n = 0;
  double online_s = 0;
  std::size_t pong = 0;
  uint64_t broker_rss = 0, edge_rss_med = 0, edge_rss_max = 0;
  double broker_idle = 0, edge_idle = 0;  // CPU share of one core
  double broker_fraction = 0, sendto_fraction = 0, mmsg_fraction = 0;
  double dups = 0;
  double broker_us = 0, sendto_us = 0, mmsg_us = 0;  // CPU per copy, medians
  double ratio_sendto = 0, ratio_mmsg = 0;           // broker / forwarder, median of rounds
  double unread_sendto_us = 0, unread_mmsg_us = 0;   // to sockets nobody reads
  uint64_t lost = 0;                                 // edges that lost the broker meanwhile
};

// The two forwarders once more, sending to N - 1 sockets of this process that
// nobody reads while they send: no receiver wakes, so only the sending is
// measured. The sockets are emptied between trials.
void measure_unread(Row& row, const Plan& plan, int rounds, std::size_t count, double pps) {
  std::vector<int> sinks;
  std::vector<sockaddr_in> to;
  for (int s = 2; s <= row.n; ++s) {
    sinks.push_back(udp(ipv4(plan.ip(s, 4), 0), kBuffers, SOCK_NONBLOCK));
    to.push_back(local_address(sinks.back()));
  }
  const Forwarders fwd(plan, to);
  Stream stream(plan, count, pps, 0);
  Rounds<StreamResult> results(2);
  for (int r = 0; r < rounds; ++r) {
    results.run(r, [&](std::size_t t) {
      for (int fd : sinks) drain(fd);
      return stream.run(fwd.target(static_cast<int>(t)), row.n - 1, nullptr);
    });
  }
  row.unread_sendto_us = results.median_of(0, &StreamResult::cpu_per_copy_us);
  row.unread_mmsg_us = results.median_of(1, &StreamResult::cpu_per_copy_us);
  for (int fd : sinks) ::close(fd);
}

Row measure(const std::string& program, int n, int rounds, double seconds, double pps) {
  Row row;
  row.n = n;
  Sites sites(program, n);
  const auto online = sites.start("relay", 120s);
  if (!online) give_up("not every edge saw every peer online");
  row.online_s = *online;
  // Every site's tunnel address known to the broker (for the forwarders).
  if (!sites.wait([&] { return static_cast<int>(sites.tunnels().size()) >= n; }, 10s)) {
    give_up("the broker's log lacks tunnel addresses");
  }
  std::this_thread::sleep_for(2s);  // settle after the start-up burst

  // Idle: PINGs only.
  const double idle_s = 3.0;
  const uint64_t b0 = run_time_ns(sites.broker().pid());
  std::vector<uint64_t> e0;
  for (Daemon& e : sites.edges()) e0.push_back(run_time_ns(e.pid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(idle_s * 1000)));
  row.broker_idle = static_cast<double>(run_time_ns(sites.broker().pid()) - b0) / 1e9 / idle_s;
  std::vector<double> edge_idle, rss;
  for (std::size_t i = 0; i < e0.size(); ++i) {
    const pid_t pid = sites.edges()[i].pid();
    edge_idle.push_back(static_cast<double>(run_time_ns(pid) - e0[i]) / 1e9 / idle_s);
    rss.push_back(static_cast<double>(rss_kb(pid)));
  }
  row.edge_idle = median(edge_idle);
  row.broker_rss = rss_kb(sites.broker().pid());
  row.edge_rss_med = static_cast<uint64_t>(median(rss));
  row.edge_rss_max = static_cast<uint64_t>(*std::max_element(rss.begin(), rss.end()));

  // The broker by way of site 1's capture port, and the forwarders to the
  // same N - 1 tunnel sockets as the broker's.
  std::vector<sockaddr_in> tunnels;
  for (int s = 2; s <= n; ++s) tunnels.push_back(sites.tunnels().at(s));
  const Forwarders fwd(sites.plan(), tunnels);
  const StreamTarget targets[3] = {{ipv4(sites.plan().bind(1), sites.plan().outward()), false,
                                    sites.broker().pid(), row.broker_idle},
                                   fwd.target(0),
                                   fwd.target(1)};
  const auto count = static_cast<std::size_t>(seconds * pps);
  Stream stream(sites.plan(), count, pps, static_cast<uint32_t>(n) << 16);
  Receivers rx(sites.plan(), n);
  Rounds<StreamResult> results(3);
  for (int r = 0; r < rounds; ++r) {
    results.run(r, [&](std::size_t t) {
      const StreamResult x = stream.run(targets[t], n - 1, &rx);
      std::this_thread::sleep_for(300ms);
      return x;
    });
  }
  const auto us = &StreamResult::cpu_per_copy_us;
  row.broker_us = results.median_of(0, us);
  row.sendto_us = results.median_of(1, us);
  row.mmsg_us = results.median_of(2, us);
  row.ratio_sendto = results.median_ratio(0, 1, us);
  row.ratio_mmsg = results.median_ratio(0, 2, us);
  auto least = [&](std::size_t t) {
    const std::vector<double> f = results.of(t, &StreamResult::fraction);
    return f.empty() ? 0 : *std::min_element(f.begin(), f.end());
  };
  row.broker_fraction = least(0);
  row.sendto_fraction = least(1);
  row.mmsg_fraction = least(2);
  for (std::size_t t = 0; t < 3; ++t) {
    for (double d : results.of(t, &StreamResult::dups)) row.dups += d;
  }

  nimbulink::proto::Auth auth{std::string_view(kKey)};
  row.pong = pong_size(sites, auth);
  sites.pump();
  row.lost = sites.lost();
  sites.stop();
  measure_unread(row, sites.plan(), rounds, count, pps);
  return row;
}

// --- p2p: everyone punches everyone -------------------------------------------------

uint64_t phase_ms_now() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return (static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000) %
         45000;
}

void measure_p2p(const std::string& program, int n, FILE* csv) {
  // Start 6 s before a punch window opens, so that every edge is online when
  // it does; waits for the right phase of the shared 45 s cycle.
  const uint64_t start_at = 39000;
  const uint64_t ph = phase_ms_now();
  const uint64_t wait_ms = (start_at + 45000 - ph) % 45000;
  std::printf("p2p: waiting %.1f s for the punch cycle's phase\n", wait_ms / 1000.0);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));

  Sites inst(program, n);
  const auto online = inst.start("p2p", 30s);
  const auto window = Clock::now() + std::chrono::milliseconds((45000 - phase_ms_now()) % 45000);
  std::vector<uint64_t> e0;
  const uint64_t b0 = run_time_ns(inst.broker().pid());
  for (Daemon& e : inst.edges()) e0.push_back(run_time_ns(e.pid()));
  const auto w0 = Clock::now();
  // Paths that come up, sampled at 1, 2, 5 and 10 s into the window.
  std::vector<std::pair<double, std::size_t>> samples;
  std::optional<double> all_up;
  for (double at : {1.0, 2.0, 5.0, 10.0, 20.0}) {
    const auto until = later(window, at);
    while (Clock::now() < until) {
      inst.pump();
      if (!all_up && inst.direct_pairs() == inst.full()) {
        all_up = seconds_since(window);
      }
      std::this_thread::sleep_for(2ms);
    }
    samples.emplace_back(at, inst.direct_pairs());
  }
  const double span = seconds_since(w0);
  double edges_cpu = 0;
  for (std::size_t i = 0; i < e0.size(); ++i) {
    edges_cpu += static_cast<double>(run_time_ns(inst.edges()[i].pid()) - e0[i]) / 1e9;
  }
  const double broker_cpu = static_cast<double>(run_time_ns(inst.broker().pid()) - b0) / 1e9;

  std::printf("\np2p, N = %d, every edge punching every other in one window on one machine:\n", n);
  std::printf("  all online after %.2f s; window opened %.1f s later\n", online ? *online : -1.0,
              std::chrono::duration<double>(window - inst.edges_started()).count() -
                  (online ? *online : 0));
  for (const auto& [at, up] : samples) {
    std::printf("  direct paths up %4.0f s into the window: %6zu of %zu (%.1f%%)\n", at, up,
                inst.full(), 100.0 * static_cast<double>(up) / static_cast<double>(inst.full()));
  }
  if (all_up) {
    std::printf("  all %zu paths up %.2f s into the window\n", inst.full(), *all_up);
  } else {
    std::printf("  not all paths up within 20 s of the window's start\n");
  }
  std::printf("  CPU over those %.0f s: edges together %.2f cores, broker %.2f cores\n", span,
              edges_cpu / span, broker_cpu / span);
  if (csv) {
    std::fprintf(csv, "# p2p n=%d all_up_s=%.3f edges_cores=%.3f broker_cores=%.3f", n,
                 all_up ? *all_up : -1.0, edges_cpu / span, broker_cpu / span);
    for (const auto& [at, up] : samples) std::fprintf(csv, " up_%gs=%zu", at, up);
    std::fprintf(csv, "\n");
  }
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: scale_bench [--sizes 2,16,64,254] [--rounds 1..15] [--seconds S] [--pps R]\n"
    "                   [--csv FILE] [--p2p] [--program PATH]\n"
    "\n"
    "One broker and N edges on loopback in relay mode, for each N of --sizes:\n"
    "start-up, PONG size, memory, idle CPU, and a stream relayed to every site next\n"
    "to minimal forwarders.\n"
    "\n"
    "  --sizes LIST   the values of N (default 2,16,64,254)\n"
    "  --rounds N     rounds per size, medians reported (default 3)\n"
    "  --seconds S    length of the stream (default 2)\n"
    "  --pps R        datagrams per second of the stream (default 500)\n"
    "  --csv FILE     where the figures go as CSV (default scale_bench.csv)\n"
    "  --p2p          then every edge punching every other at N = 254, p2p mode\n"
    "  --program PATH another nimbulink binary, for comparisons\n"
    "\n"
    "CPU pinning: none; hundreds of processes share the machine's CPUs as the\n"
    "scheduler places them. To keep the run to some CPUs, start it under taskset\n"
    "(taskset -c 2-9 build/scale_bench); the children inherit the set.\n";

// "2,16,64,254": numbers from 2 to 254.
Option sizes_option(std::vector<int>& sizes) {
  return {"--sizes", [&sizes](std::string_view v) {
            sizes.clear();
            for (std::size_t at = 0; at <= v.size();) {
              const std::size_t comma = std::min(v.find(',', at), v.size());
              int n = 0;
              const auto [end, err] = std::from_chars(v.data() + at, v.data() + comma, n);
              if (err != std::errc{} || end != v.data() + comma || n < 2 || n > 254) return false;
              sizes.push_back(n);
              at = comma + 1;
            }
            return true;
          }};
}

int main(int argc, char** argv) {
  std::vector<int> sizes = {2, 16, 64, 254};
  int rounds = 3;
  double seconds = 2.0;
  double pps = 500;
  bool p2p = false;
  std::string csv_path = "scale_bench.csv";
  std::string program = NIMBULINK_BIN;
  if (const std::optional<int> status = parse_command_line(
          argc, argv, kUsage,
          {sizes_option(sizes), number("--rounds", rounds, 1, 15),
           number("--seconds", seconds, 0.5, 10.0), number("--pps", pps, 10.0, 5000.0),
           text("--csv", csv_path), flag("--p2p", p2p), text("--program", program)})) {
    return *status;
  }
  Children::kill_on_exit(kAlarmSecs);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  FILE* csv = std::fopen(csv_path.c_str(), "w");
  if (!csv) fail("open " + csv_path);
  std::fprintf(
      csv,
      "n,online_s,pong_bytes,broker_rss_kb,edge_rss_kb_median,edge_rss_kb_max,"
      "broker_idle_cpu,edge_idle_cpu,delivered_broker,delivered_fwd_sendto,"
      "delivered_fwd_sendmmsg,duplicates,broker_us_per_copy,fwd_sendto_us_per_copy,"
      "fwd_sendmmsg_us_per_copy,broker_vs_sendto,broker_vs_sendmmsg,unread_sendto_us_per_copy,"
      "unread_sendmmsg_us_per_copy\n");
  std::printf(
      "scale_bench: 1 broker + N edges on loopback, relay mode; stream of %zu-byte "
      "datagrams at %.0f/s for %.1f s from site 1, %d round(s), medians; %u CPUs\n\n",
      kPayload, pps, seconds, rounds, std::thread::hardware_concurrency());
  std::printf("%4s %8s %6s %8s %12s %7s %7s %21s %5s %24s %15s %15s\n", "N", "online", "PONG",
              "brk RSS", "edge RSS", "brk idle", "edge", "delivered b/s/m", "dups",
              "us/copy brk/sendto/mmsg", "brk/sendto/mmsg", "unread s/mmsg");
  std::printf("%4s %8s %6s %8s %12s %7s %7s %21s %5s %24s %15s %15s\n", "", "s", "bytes", "kB",
              "med/max kB", "%core", "%core", "%", "", "", "%", "us/copy");
  for (int n : sizes) {
    const Row r = measure(program, n, rounds, seconds, pps);
    std::printf(
        "%4d %8.2f %6zu %8llu %5llu/%-6llu %7.2f %7.2f %6.1f/%6.1f/%6.1f %5llu %7.2f/%7.2f/%7.2f "
        "%5.0f/%4.0f %7.2f/%7.2f\n",
        r.n, r.online_s, r.pong, static_cast<unsigned long long>(r.broker_rss),
        static_cast<unsigned long long>(r.edge_rss_med),
        static_cast<unsigned long long>(r.edge_rss_max), 100 * r.broker_idle, 100 * r.edge_idle,
        100 * r.broker_fraction, 100 * r.sendto_fraction, 100 * r.mmsg_fraction,
        static_cast<unsigned long long>(r.dups), r.broker_us, r.sendto_us, r.mmsg_us,
        100 * r.ratio_sendto, 100 * r.ratio_mmsg, r.unread_sendto_us, r.unread_mmsg_us);
    if (r.lost > 0) {
      std::printf("     (%llu LOST broker lines: the machine starved the edges; this row is off)\n",
                  static_cast<unsigned long long>(r.lost));
    }
    std::fflush(stdout);
    std::fprintf(csv,
                 "%d,%.3f,%zu,%llu,%llu,%llu,%.4f,%.4f,%.4f,%.4f,%.4f,%llu,%.3f,%.3f,%.3f,%.3f,%."
                 "3f,%.3f,%.3f\n",
                 r.n, r.online_s, r.pong, static_cast<unsigned long long>(r.broker_rss),
                 static_cast<unsigned long long>(r.edge_rss_med),
                 static_cast<unsigned long long>(r.edge_rss_max), r.broker_idle, r.edge_idle,
                 r.broker_fraction, r.sendto_fraction, r.mmsg_fraction,
                 static_cast<unsigned long long>(r.dups), r.broker_us, r.sendto_us, r.mmsg_us,
                 r.ratio_sendto, r.ratio_mmsg, r.unread_sendto_us, r.unread_mmsg_us);
    std::fflush(csv);
  }
  if (p2p) measure_p2p(program, 254, csv);
  std::fclose(csv);
  std::printf("\nwritten: %s\n", csv_path.c_str());
  return 0;
}
