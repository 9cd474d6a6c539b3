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
// Each site has its own 127.90.S.x addresses (capture on .2, injection to .3),
// so that no edge captures another's injections. All traffic stays on
// loopback. Rounds rotate the order of the three stream targets; the table
// shows medians, and the ratios to the forwarder are medians of the ratios
// within each round. Printed as a table and written as CSV (--csv FILE).
// Every child dies with this process (PR_SET_PDEATHSIG) and is killed at the
// end; an alarm ends a run that overstays its time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include "hmac_key.hpp"
#include "proto/auth.hpp"
#include "proto/wire.hpp"

namespace {

using namespace nimbulink::bench;
using namespace std::chrono_literals;

constexpr const char* kKey = "scale benchmark shared secret 0123456789";
constexpr uint16_t kStreamPort = 47000;  // site 1 captures it, every other site injects it
constexpr uint16_t kBackPort = 47001;    // the other way round; unused
constexpr uint8_t kProbeSite = 255;
constexpr std::size_t kPayload = 200;
constexpr unsigned kAlarmSecs = 900;

std::string site_ip(int site, int host) {
  return "127.90." + std::to_string(site) + "." + std::to_string(host);
}
const std::string kBrokerIp = "127.90.0.1";
const std::string kBenchIp = "127.90.0.2";

// Non-blocking, as the receivers and the forwarders poll.
int udp_on(const std::string& ip, uint16_t port) {
  return udp(ipv4(ip, port), {4 << 20, 4 << 20}, SOCK_NONBLOCK);
}

// --- child processes -----------------------------------------------------------

struct Proc {
  pid_t pid = -1;
  int err_fd = -1;
  std::string log;         // everything read from its standard error
  std::size_t parsed = 0;  // bytes of `log` already looked at
};

Proc spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = spawn_with_stderr(argv, fds[1]);
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return {pid, fds[0], {}, 0};
}

void read_log(Proc& p) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(p.err_fd, buf, sizeof buf);
    if (n <= 0) return;
    p.log.append(buf, static_cast<std::size_t>(n));
  }
}

void stop(Proc& p) {
  if (p.pid <= 0) return;
  kill_and_reap(p.pid);
  ::close(p.err_fd);
  p.pid = -1;
}

// The complete lines of `p`'s log not yet looked at.
template <typename F>
void each_new_line(Proc& p, F f) {
  for (;;) {
    const std::size_t nl = p.log.find('\n', p.parsed);
    if (nl == std::string::npos) return;
    f(std::string_view(p.log).substr(p.parsed, nl - p.parsed));
    p.parsed = nl + 1;
  }
}

std::optional<int> number_after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::atoi(std::string(line.substr(at + marker.size(), 8)).c_str());
}

// --- an installation -------------------------------------------------------------

struct Installation {
  std::string bin;
  int n = 0;
  Proc broker;
  uint16_t broker_port = 0;
  std::vector<Proc> edges;               // edges[i] is site i + 1
  std::vector<std::bitset<256>> online;  // per edge: sites logged ONLINE
  std::vector<std::bitset<256>> direct;  // per edge: sites with a direct path UP
  std::map<int, sockaddr_in> tunnel;     // per site: its tunnel socket, as the broker saw it
  uint64_t lost = 0;                     // edges' LOST broker lines
  Clock::time_point edges_started;

  void start_broker() {
    broker = spawn(broker_command(bin, kBrokerIp + ":0", kKey));
    const auto deadline = Clock::now() + 5s;
    while (broker_port == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      read_log(broker);
      each_new_line(broker, [&](std::string_view l) {
        if (auto p = listening_port(l)) broker_port = *p;
      });
    }
    if (broker_port == 0) fail("broker did not start: " + broker.log);
  }

  // The broker, then the edges in `mode`: the seconds from the first edge's
  // start until every edge saw every other site online, or nothing.
  std::optional<double> start(const std::string& mode, std::chrono::seconds timeout) {
    start_broker();
    edges_started = Clock::now();
    start_edges(mode);
    return wait([&] { return count(online) == full(); }, timeout, edges_started);
  }

  void start_edges(const std::string& mode) {
    const std::string stream = std::to_string(kStreamPort) + "-" + std::to_string(kStreamPort);
    const std::string back = std::to_string(kBackPort) + "-" + std::to_string(kBackPort);
    online.assign(n, {});
    direct.assign(n, {});
    for (int s = 1; s <= n; ++s) {
      edges.push_back(spawn(EdgeCommand{.program = bin,
                                        .broker = kBrokerIp + ":" + std::to_string(broker_port),
                                        .site = s,
                                        .key = kKey,
                                        .bind = site_ip(s, 2),
                                        .bcast = site_ip(s, 3),
                                        .capture = s == 1 ? stream : back,
                                        .inject = s == 1 ? back : stream,
                                        .mode = mode}
                                .words()));
    }
  }

  // Reads every log and notes what it says.
  void pump() {
    read_log(broker);
    each_new_line(broker, [&](std::string_view l) {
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
      tunnel[*site] =
          ipv4(a.substr(0, colon), static_cast<uint16_t>(std::atoi(a.c_str() + colon + 1)));
    });
    for (int i = 0; i < n; ++i) {
      read_log(edges[i]);
      each_new_line(edges[i], [&](std::string_view l) {
        if (l.find(" ONLINE") != std::string_view::npos) {
          if (auto s = number_after(l, "peer site ")) online[i][*s] = true;
        } else if (l.find(" OFFLINE") != std::string_view::npos) {
          if (auto s = number_after(l, "peer site ")) online[i][*s] = false;
        } else if (l.find(" UP via ") != std::string_view::npos) {
          if (auto s = number_after(l, "DIRECT path to site ")) direct[i][*s] = true;
        } else if (l.find(" DOWN ") != std::string_view::npos) {
          if (auto s = number_after(l, "DIRECT path to site ")) direct[i][*s] = false;
        } else if (l.find(" LOST broker ") != std::string_view::npos) {
          ++lost;  // a starved edge: its figures and the forwarders' targets are off
        }
      });
    }
  }

  std::size_t count(const std::vector<std::bitset<256>>& v) const {
    std::size_t c = 0;
    for (const auto& b : v) c += b.count();
    return c;
  }
  std::size_t full() const { return static_cast<std::size_t>(n) * (n - 1); }

  // Pumps until `done` or the time is up; the seconds it took, or nothing.
  template <typename F>
  std::optional<double> wait(F done, std::chrono::seconds timeout, Clock::time_point from) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pump();
      if (done()) return seconds_since(from);
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Keeps reading the logs for a while (so that no pipe fills).
  void idle(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      pump();
      std::this_thread::sleep_for(20ms);
    }
  }

  void stop_all() {
    for (Proc& e : edges) stop(e);
    stop(broker);
    edges.clear();
  }
};

// --- the probe, the stream and the forwarders -------------------------------------

// The size of the PONG an edge of an N-site installation gets, from one probe
// PING as site 255.
std::size_t pong_size(uint16_t broker_port, nimbulink::proto::Auth& auth) {
  const int fd = udp_on(kBenchIp, 0);
  std::vector<uint8_t> ping(nimbulink::proto::kPingLen);
  auth.seal(ping, nimbulink::proto::kind::kPing, kProbeSite, first_sequence(), 0, 8);
  const sockaddr_in to = ipv4(kBrokerIp, broker_port);
  send_to(fd, ping.data(), ping.size(), to);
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

enum class Fwd { SendTo, SendMmsg };

// Verify once, then the same bytes to every target.
[[noreturn]] void forwarder(int fd, const std::vector<sockaddr_in>& to, Fwd how, pid_t parent) {
  const HmacKey key(kKey);
  static uint8_t buf[65536];
  std::vector<mmsghdr> msgs(to.size());
  iovec iov{buf, 0};
  for (std::size_t i = 0; i < to.size(); ++i) {
    msgs[i] = message(&iov, &to[i]);
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) {
      if (::getppid() != parent) _exit(0);
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    if (!key.check(buf, static_cast<std::size_t>(n))) continue;
    if (how == Fwd::SendTo) {
      for (const sockaddr_in& a : to) send_to(fd, buf, static_cast<std::size_t>(n), a);
    } else {
      iov.iov_len = static_cast<std::size_t>(n);
      for (std::size_t done = 0; done < msgs.size();) {
        const int r =
            ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
        done += r > 0 ? static_cast<std::size_t>(r) : 1;  // skip a failing one
      }
    }
  }
}

pid_t start_forwarder(int fd, const std::vector<sockaddr_in>& to, Fwd how) {
  const pid_t parent = ::getpid();
  return fork_child([&] { forwarder(fd, to, how, parent); });
}

// Counts the numbered datagrams each site injects, on one socket per site.
class Receivers {
 public:
  explicit Receivers(int n) : n_(n), seen_(n + 1), dups_(n + 1, 0) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    fds_.assign(n + 1, -1);
    for (int s = 2; s <= n; ++s) {
      fds_[s] = udp_on(site_ip(s, 3), kStreamPort);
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

struct StreamResult {
  double fraction = 0;
  uint64_t dups = 0;
  double cpu_per_copy_us = 0;
};

// Sends `count` numbered datagrams at `pps` to `to` (sealed as site 255 when
// `seal` is set, for the forwarders) and measures `target`'s CPU per copy.
StreamResult stream(Installation& inst, Receivers& rx, const sockaddr_in& to, bool seal,
                    nimbulink::proto::Auth& auth, uint64_t& seq, pid_t target, double idle_cpu_s,
                    uint32_t phase, std::size_t count, double pps) {
  const int fd = udp_on(kBenchIp, 0);
  rx.reset(count);
  std::vector<uint8_t> pkt(kPayload + nimbulink::proto::kOverhead);
  const uint64_t cpu0 = run_time_ns(target);
  const auto start = Clock::now();
  std::thread receiver([&] { rx.run_until(later(start, count / pps + 1.0), phase); });
  for (std::size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(later(start, i / pps));
    uint8_t* body = seal ? pkt.data() + nimbulink::proto::kHeaderLen : pkt.data();
    const uint32_t idx = static_cast<uint32_t>(i);
    std::memcpy(body, &phase, 4);
    std::memcpy(body + 4, &idx, 4);
    std::size_t len = kPayload;
    if (seal)
      len = auth.seal(pkt, nimbulink::proto::kind::kData, kProbeSite, ++seq, kStreamPort, kPayload);
    send_to(fd, pkt.data(), len, to);
    if (i % 64 == 0) inst.pump();
  }
  receiver.join();
  const double elapsed = seconds_since(start);
  const uint64_t cpu1 = run_time_ns(target);
  ::close(fd);
  StreamResult r;
  r.fraction = rx.min_fraction();
  r.dups = rx.duplicates();
  const double copies = static_cast<double>(count) * (inst.n - 1);
  const double busy_us = static_cast<double>(cpu1 - cpu0) / 1000 - idle_cpu_s * elapsed * 1e6;
  r.cpu_per_copy_us = std::max(0.0, busy_us) / copies;
  return r;
}

struct Row {
  int n = 0;
  double online_s = 0;
  std::size_t pong = 0;
  uint64_t broker_rss = 0, edge_rss_med = 0, edge_rss_max = 0;
  double broker_idle = 0, edge_idle = 0;  // CPU share of one core
  double broker_fraction = 0, sendto_fraction = 0, mmsg_fraction = 0;
  uint64_t dups = 0;
  double broker_us = 0, sendto_us = 0, mmsg_us = 0;  // CPU per copy, medians
  double ratio_sendto = 0, ratio_mmsg = 0;           // broker / forwarder, median of rounds
  double unread_sendto_us = 0, unread_mmsg_us = 0;   // to sockets nobody reads
  uint64_t lost = 0;                                 // edges that lost the broker meanwhile
};

// The two forwarders once more, sending to N - 1 sockets of this process that
// nobody reads while they send: no receiver wakes, so only the sending is
// measured. The sockets are emptied between trials.
void measure_unread(Row& row, int rounds, double seconds, double pps) {
  const int n = row.n;
  std::vector<int> sinks;
  std::vector<sockaddr_in> targets;
  for (int s = 2; s <= n; ++s) {
    sinks.push_back(udp_on(site_ip(s, 4), 0));
    targets.push_back(ipv4(site_ip(s, 4), local_port(sinks.back())));
  }
  const int fwd_fd[2] = {udp_on(kBenchIp, 0), udp_on(kBenchIp, 0)};
  const pid_t fwd[2] = {start_forwarder(fwd_fd[0], targets, Fwd::SendTo),
                        start_forwarder(fwd_fd[1], targets, Fwd::SendMmsg)};
  nimbulink::proto::Auth auth{std::string_view(kKey)};
  uint64_t seq = first_sequence();
  const int tx = udp_on(kBenchIp, 0);
  std::vector<uint8_t> pkt(kPayload + nimbulink::proto::kOverhead);
  const std::size_t count = static_cast<std::size_t>(seconds * pps);
  std::vector<double> us[2];
  uint8_t buf[2048];
  for (int r = 0; r < rounds; ++r) {
    for (int step = 0; step < 2; ++step) {
      const int t = (step + r) % 2;
      for (int fd : sinks) {
        while (::recv(fd, buf, sizeof buf, 0) >= 0) {
        }
      }
      const sockaddr_in to = ipv4(kBenchIp, local_port(fwd_fd[t]));
      const uint64_t cpu0 = run_time_ns(fwd[t]);
      const auto start = Clock::now();
      for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(later(start, i / pps));
        const std::size_t len =
            auth.seal(pkt, nimbulink::proto::kind::kData, kProbeSite, ++seq, kStreamPort, kPayload);
        send_to(tx, pkt.data(), len, to);
      }
      std::this_thread::sleep_for(200ms);
      us[t].push_back(static_cast<double>(run_time_ns(fwd[t]) - cpu0) / 1000 /
                      (static_cast<double>(count) * (n - 1)));
    }
  }
  row.unread_sendto_us = median(us[0]);
  row.unread_mmsg_us = median(us[1]);
  kill_and_reap(fwd);
  for (int fd : fwd_fd) ::close(fd);
  for (int fd : sinks) ::close(fd);
  ::close(tx);
}

Row measure(const std::string& bin, int n, int rounds, double seconds, double pps) {
  Row row;
  row.n = n;
  Installation inst;
  inst.bin = bin;
  inst.n = n;
  const auto online = inst.start("relay", 120s);
  if (!online) fail("not every edge saw every peer online");
  row.online_s = *online;
  // Every site's tunnel address known to the broker (for the forwarders).
  if (!inst.wait([&] { return static_cast<int>(inst.tunnel.size()) >= n; }, 10s,
                 inst.edges_started)) {
    fail("broker log lacks tunnel addresses");
  }
  inst.idle(2000ms);  // settle after the start-up burst

  // Idle: PINGs only.
  const double idle_s = 3.0;
  const uint64_t b0 = run_time_ns(inst.broker.pid);
  std::vector<uint64_t> e0;
  for (const Proc& e : inst.edges) e0.push_back(run_time_ns(e.pid));
  inst.idle(std::chrono::milliseconds(static_cast<int>(idle_s * 1000)));
  row.broker_idle = static_cast<double>(run_time_ns(inst.broker.pid) - b0) / 1e9 / idle_s;
  std::vector<double> edge_idle;
  for (std::size_t i = 0; i < inst.edges.size(); ++i) {
    edge_idle.push_back(static_cast<double>(run_time_ns(inst.edges[i].pid) - e0[i]) / 1e9 / idle_s);
  }
  row.edge_idle = median(edge_idle);
  row.broker_rss = rss_kb(inst.broker.pid);
  std::vector<double> rss;
  for (const Proc& e : inst.edges) rss.push_back(static_cast<double>(rss_kb(e.pid)));
  row.edge_rss_med = static_cast<uint64_t>(median(rss));
  row.edge_rss_max = static_cast<uint64_t>(*std::max_element(rss.begin(), rss.end()));

  // The forwarders send to the same N - 1 tunnel sockets as the broker.
  std::vector<sockaddr_in> targets;
  for (int s = 2; s <= n; ++s) targets.push_back(inst.tunnel[s]);
  const int fwd_fd[2] = {udp_on(kBenchIp, 0), udp_on(kBenchIp, 0)};
  const pid_t fwd[2] = {start_forwarder(fwd_fd[0], targets, Fwd::SendTo),
                        start_forwarder(fwd_fd[1], targets, Fwd::SendMmsg)};

  nimbulink::proto::Auth auth{std::string_view(kKey)};
  uint64_t seq = first_sequence();
  Receivers rx(n);
  const std::size_t count = static_cast<std::size_t>(seconds * pps);
  std::vector<double> b_us, s_us, m_us, r_s, r_m, b_f, s_f, m_f;
  uint32_t phase = static_cast<uint32_t>(n) << 16;
  for (int r = 0; r < rounds; ++r) {
    StreamResult res[3];
    for (int step = 0; step < 3; ++step) {
      const int t = (step + r) % 3;
      ++phase;
      if (t == 0) {
        res[0] = stream(inst, rx, ipv4(site_ip(1, 2), kStreamPort), false, auth, seq,
                        inst.broker.pid, row.broker_idle, phase, count, pps);
      } else {
        res[t] = stream(inst, rx, ipv4(kBenchIp, local_port(fwd_fd[t - 1])), true, auth, seq,
                        fwd[t - 1], 0, phase, count, pps);
      }
      inst.idle(300ms);
    }
    b_us.push_back(res[0].cpu_per_copy_us);
    s_us.push_back(res[1].cpu_per_copy_us);
    m_us.push_back(res[2].cpu_per_copy_us);
    b_f.push_back(res[0].fraction);
    s_f.push_back(res[1].fraction);
    m_f.push_back(res[2].fraction);
    row.dups += res[0].dups + res[1].dups + res[2].dups;
    if (res[1].cpu_per_copy_us > 0) r_s.push_back(res[0].cpu_per_copy_us / res[1].cpu_per_copy_us);
    if (res[2].cpu_per_copy_us > 0) r_m.push_back(res[0].cpu_per_copy_us / res[2].cpu_per_copy_us);
  }
  row.broker_us = median(b_us);
  row.sendto_us = median(s_us);
  row.mmsg_us = median(m_us);
  row.ratio_sendto = median(r_s);
  row.ratio_mmsg = median(r_m);
  row.broker_fraction = *std::min_element(b_f.begin(), b_f.end());
  row.sendto_fraction = *std::min_element(s_f.begin(), s_f.end());
  row.mmsg_fraction = *std::min_element(m_f.begin(), m_f.end());

  row.pong = pong_size(inst.broker_port, auth);
  inst.pump();
  row.lost = inst.lost;
  kill_and_reap(fwd);
  for (int fd : fwd_fd) ::close(fd);
  inst.stop_all();
  measure_unread(row, rounds, seconds, pps);
  return row;
}

// --- p2p: everyone punches everyone -------------------------------------------------

uint64_t phase_ms_now() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return (static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000) %
         45000;
}

void measure_p2p(const std::string& bin, int n, FILE* csv) {
  // Start 6 s before a punch window opens, so that every edge is online when
  // it does; waits for the right phase of the shared 45 s cycle.
  const uint64_t start_at = 39000;
  const uint64_t ph = phase_ms_now();
  const uint64_t wait_ms = (start_at + 45000 - ph) % 45000;
  std::printf("p2p: waiting %.1f s for the punch cycle's phase\n", wait_ms / 1000.0);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));

  Installation inst;
  inst.bin = bin;
  inst.n = n;
  const auto online = inst.start("p2p", 30s);
  const auto window = Clock::now() + std::chrono::milliseconds((45000 - phase_ms_now()) % 45000);
  std::vector<uint64_t> e0;
  uint64_t b0 = run_time_ns(inst.broker.pid);
  for (const Proc& e : inst.edges) e0.push_back(run_time_ns(e.pid));
  const auto w0 = Clock::now();
  // Paths that come up, sampled at 1, 2, 5 and 10 s into the window.
  std::vector<std::pair<double, std::size_t>> samples;
  std::optional<double> all_up;
  for (double at : {1.0, 2.0, 5.0, 10.0, 20.0}) {
    const auto until = later(window, at);
    while (Clock::now() < until) {
      inst.pump();
      if (!all_up && inst.count(inst.direct) == inst.full()) {
        all_up = seconds_since(window);
      }
      std::this_thread::sleep_for(2ms);
    }
    samples.emplace_back(at, inst.count(inst.direct));
  }
  const double span = seconds_since(w0);
  double edges_cpu = 0;
  for (std::size_t i = 0; i < inst.edges.size(); ++i) {
    edges_cpu += static_cast<double>(run_time_ns(inst.edges[i].pid) - e0[i]) / 1e9;
  }
  const double broker_cpu = static_cast<double>(run_time_ns(inst.broker.pid) - b0) / 1e9;

  std::printf("\np2p, N = %d, every edge punching every other in one window on one machine:\n", n);
  std::printf(
      "  all online after %.2f s; window opened %.1f s later\n", online ? *online : -1.0,
      std::chrono::duration<double>(window - inst.edges_started).count() - (online ? *online : 0));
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
  inst.stop_all();
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: scale_bench [--sizes 2,16,64,254] [--rounds 1..15] [--seconds S] [--pps R]\n"
    "                   [--csv FILE] [--p2p]\n"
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
    "\n"
    "CPU pinning: none; hundreds of processes share the machine's CPUs as the\n"
    "scheduler places them. To keep the run to some CPUs, start it under taskset\n"
    "(taskset -c 2-9 build/scale_bench); the children inherit the set.\n";

int main(int argc, char** argv) {
  if (usage_asked(argc, argv, kUsage)) return 0;
  std::vector<int> sizes = {2, 16, 64, 254};
  int rounds = 3;
  double seconds = 2.0;
  double pps = 500;
  bool p2p = false;
  std::string csv_path = "scale_bench.csv";
  std::string bin = NIMBULINK_BIN;
  for (int i = 1; i < argc; ++i) {
    const std::string_view opt = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : "";
    if (opt == "--rounds") {
      rounds = std::clamp(std::atoi(val), 1, 15), ++i;
    } else if (opt == "--seconds") {
      seconds = std::clamp(std::atof(val), 0.5, 10.0), ++i;
    } else if (opt == "--pps") {
      pps = std::clamp(std::atof(val), 10.0, 5000.0), ++i;
    } else if (opt == "--csv") {
      csv_path = val, ++i;
    } else if (opt == "--sizes") {
      sizes.clear();
      for (const char* p = val; *p;) {
        sizes.push_back(std::clamp(std::atoi(p), 2, 254));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
      }
      ++i;
    } else if (opt == "--p2p") {
      p2p = true;
    } else {
      return usage_error(kUsage);
    }
  }
  ::alarm(kAlarmSecs);
  ::signal(SIGPIPE, SIG_IGN);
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
      "scale_bench: 1 broker + N edges on 127.90.0.0/16, relay mode; stream of %zu-byte "
      "datagrams at %.0f/s for %.1f s from site 1, %d round(s), medians; %u CPUs\n\n",
      kPayload, pps, seconds, rounds, std::thread::hardware_concurrency());
  std::printf("%4s %8s %6s %8s %12s %7s %7s %21s %5s %24s %15s %15s\n", "N", "online", "PONG",
              "brk RSS", "edge RSS", "brk idle", "edge", "delivered b/s/m", "dups",
              "us/copy brk/sendto/mmsg", "brk/sendto/mmsg", "unread s/mmsg");
  std::printf("%4s %8s %6s %8s %12s %7s %7s %21s %5s %24s %15s %15s\n", "", "s", "bytes", "kB",
              "med/max kB", "%core", "%core", "%", "", "", "%", "us/copy");
  for (int n : sizes) {
    const Row r = measure(bin, n, rounds, seconds, pps);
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
  if (p2p) measure_p2p(bin, 254, csv);
  std::fclose(csv);
  std::printf("\nwritten: %s\n", csv_path.c_str());
  return 0;
}
