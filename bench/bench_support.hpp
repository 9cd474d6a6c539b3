// What the loopback benchmarks share: their command lines, clocks, files,
// IPv4 UDP sockets, child processes and the installation they run (a broker
// and edges on addresses of their own), what /proc says of a process and of
// the machine, and the figures of rounds. Header-only: every .cpp in bench/
// is a program of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbulink::bench {

// --- failing -------------------------------------------------------------------

// Ends the run with "{program}: {what}: {errno text}".
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

// Ends the run with "{program}: {what}".
[[noreturn]] inline void give_up(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// --- command lines ---------------------------------------------------------------

// One option of a command line: its name, and what takes its value (false:
// a value it refuses). A flag has no value.
struct Option {
  std::string_view name;
  std::function<bool(std::string_view)> take;
  bool flag = false;
};

inline Option flag(std::string_view name, bool& to) {
  return {name, [&to](std::string_view) { return to = true; }, true};
}

inline Option text(std::string_view name, std::string& to) {
  return {name, [&to](std::string_view v) {
            to = v;
            return !v.empty();
          }};
}

// One of `allowed`.
inline Option choice(std::string_view name, std::string& to,
                     std::vector<std::string_view> allowed) {
  return {name, [&to, allowed](std::string_view v) {
            if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) return false;
            to = v;
            return true;
          }};
}

// A number from `lo` to `hi`.
template <typename T>
Option number(std::string_view name, T& to, T lo, T hi) {
  return {name, [&to, lo, hi](std::string_view v) {
            T x{};
            const auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), x);
            if (err != std::errc{} || end != v.data() + v.size() || x < lo || x > hi) return false;
            to = x;
            return true;
          }};
}

// Reads the command line by `options` ("--name VALUE" or "--name=VALUE").
// Nothing when the program is to run; otherwise the status main returns: 0
// after --help or -h, with the usage on standard output, and 2 after a word
// it does not take, with the usage on standard error.
inline std::optional<int> parse_command_line(int argc, char** argv, std::string_view usage,
                                             std::initializer_list<Option> options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
  }
  auto refused = [&] {
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::optional<std::string_view> value;
    if (const std::size_t eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    const Option* o = nullptr;
    for (const Option& c : options) {
      if (c.name == a) o = &c;
    }
    if (!o || (o->flag && value)) return refused();
    if (!o->flag && !value) {
      if (i + 1 >= argc) return refused();
      value = argv[++i];
    }
    if (!o->take(value.value_or(""))) return refused();
  }
  return std::nullopt;
}

// --- clocks --------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr uint64_t kNsPerSec = 1000000000ull;

inline uint64_t mono_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * kNsPerSec + static_cast<uint64_t>(t.tv_nsec);
}

inline void sleep_ns(uint64_t ns) {
  timespec t{static_cast<time_t>(ns / kNsPerSec), static_cast<long>(ns % kNsPerSec)};
  ::nanosleep(&t, nullptr);
}

inline void sleep_ms(int ms) {
  sleep_ns(static_cast<uint64_t>(ms) * 1000000);
}

// `secs` seconds after `t`.
inline Clock::time_point later(Clock::time_point t, double secs) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A first sequence number above any a sender of the same key used before:
// the wall clock in nanoseconds.
inline uint64_t first_sequence() {
  return static_cast<uint64_t>(std::time(nullptr)) * kNsPerSec;
}

// --- files and logs ------------------------------------------------------------

inline std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The line of `text` around byte `at`, without its newline.
inline std::string line_at(std::string_view text, std::size_t at) {
  const std::size_t before = text.rfind('\n', at);
  const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t end = text.find('\n', at);
  return std::string(text.substr(begin, end == std::string_view::npos ? end : end - begin));
}

// Every line of `text` after byte `from` that contains `needle`, once per
// occurrence.
inline std::vector<std::string> lines_with(std::string_view text, std::string_view needle,
                                           std::size_t from = 0) {
  std::vector<std::string> out;
  if (from > text.size()) return out;
  for (std::size_t at = text.find(needle, from); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    out.push_back(line_at(text, at));
  }
  return out;
}

// The number after `marker` in `line`.
inline std::optional<int> number_after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::atoi(std::string(line.substr(at + marker.size(), 8)).c_str());
}

// The port of the broker's "broker listening on ADDRESS:PORT, ..." in `line`.
inline std::optional<uint16_t> listening_port(std::string_view line) {
  const std::size_t at = line.find("broker listening on ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = line.substr(0, line.find(',', at)).rfind(':');
  if (colon == std::string_view::npos || colon < at) return std::nullopt;
  return static_cast<uint16_t>(
      std::strtoul(std::string(line.substr(colon + 1, 6)).c_str(), nullptr, 10));
}

// --- IPv4 UDP sockets ------------------------------------------------------------

inline sockaddr_in ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) give_up("bad address " + ip);
  return a;
}

inline sockaddr_in loopback(uint16_t port) {
  return ipv4("127.0.0.1", port);
}

inline std::string text_of(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Socket buffer sizes to ask for; 0 keeps the kernel's default.
struct Buffers {
  int receive = 0;
  int send = 0;
};

// A UDP socket bound at `at` (extra socket `flags` such as SOCK_NONBLOCK), or
// -1 when the address is taken.
inline int try_udp(const sockaddr_in& at, Buffers buffers = {}, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, IPPROTO_UDP);
  if (fd < 0) fail("socket");
  if (buffers.receive > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers.receive, sizeof buffers.receive);
  }
  if (buffers.send > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers.send, sizeof buffers.send);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int udp(const sockaddr_in& at, Buffers buffers = {}, int flags = 0) {
  const int fd = try_udp(at, buffers, flags);
  if (fd < 0) fail("bind " + text_of(at));
  return fd;
}

inline sockaddr_in local_address(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  return a;
}

inline uint16_t local_port(int fd) {
  return ntohs(local_address(fd).sin_port);
}

inline void set_receive_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline void send_to(int fd, const void* data, std::size_t len, const sockaddr_in& to) {
  ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Whatever is queued at `fd`, dropped.
inline void drain(int fd) {
  uint8_t buf[2048];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

// One sendmmsg/recvmmsg entry: one buffer, sent to `to` (none for receiving).
inline mmsghdr message(iovec* iov, const sockaddr_in* to = nullptr) {
  mmsghdr m{};
  m.msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
  m.msg_hdr.msg_namelen = to ? sizeof *to : 0;
  m.msg_hdr.msg_iov = iov;
  m.msg_hdr.msg_iovlen = 1;
  return m;
}

// Sends all `count` messages, retrying while the socket is full.
inline void send_all(int fd, mmsghdr* msgs, unsigned count) {
  unsigned done = 0;
  while (done < count) {
    const int n = ::sendmmsg(fd, msgs + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      fail("sendmmsg");
    }
    done += static_cast<unsigned>(n);
  }
}

// N receive buffers of 2 KiB and their recvmmsg vector.
template <unsigned N>
struct ReceiveBatch {
  uint8_t bufs[N][2048];
  mmsghdr msgs[N];
  iovec iov[N];

  ReceiveBatch() {
    for (unsigned i = 0; i < N; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = message(&iov[i]);
    }
  }
  // Whatever is queued, up to N datagrams, without waiting.
  int receive(int fd) { return ::recvmmsg(fd, msgs, N, MSG_DONTWAIT, nullptr); }
};

// The next datagram at a socket with a receive timeout; a child whose parent
// is gone ends here instead.
inline ssize_t receive_unless_orphaned(int fd, void* buf, std::size_t len, pid_t parent) {
  const ssize_t n = ::recv(fd, buf, len, 0);
  if (n < 0 && ::getppid() != parent) ::_exit(0);
  return n;
}

// --- child processes -------------------------------------------------------------

// Every child of the run, so that every way out kills them: the end of main,
// exit(), a signal, or the alarm that ends a run that overstays its time.
class Children {
 public:
  // A new child, in the place of one that is gone if there is one.
  static void add(pid_t pid) {
    for (int i = 0; i < count_.load(); ++i) {
      pid_t gone = 0;
      if (pids_[i].compare_exchange_strong(gone, pid)) return;
    }
    const int i = count_.load();
    if (i >= kMax) {
      ::kill(pid, SIGKILL);
      give_up("too many child processes");
    }
    pids_[i].store(pid);
    count_.store(i + 1);
  }
  // Kills and reaps `pid`, one of the children.
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    forget(pid);
  }
  static void forget(pid_t pid) {
    for (int i = 0; i < count_.load(); ++i) {
      pid_t p = pid;
      pids_[i].compare_exchange_strong(p, 0);
    }
  }
  // Kills every child first, then reaps them; async-signal-safe.
  static void kill_all() {
    const int n = count_.load();
    for (int i = 0; i < n; ++i) {
      if (const pid_t p = pids_[i].load(); p > 0) ::kill(p, SIGKILL);
    }
    for (int i = 0; i < n; ++i) {
      if (const pid_t p = pids_[i].exchange(0); p > 0) ::waitpid(p, nullptr, 0);
    }
  }
  // A new child has none of its own: an exit() there kills nothing.
  static void in_new_child() { count_.store(0); }
  // From now on every way out of the run kills the children, and a run
  // still going after `limit_secs` ends.
  static void kill_on_exit(unsigned limit_secs) {
    std::atexit(kill_all);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) ::signal(sig, on_signal);
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(limit_secs);
  }

 private:
  static constexpr int kMax = 1024;

  static void on_signal(int sig) {
    kill_all();
    const char* why = sig == SIGALRM ? ": time limit reached; children killed\n"
                                     : ": stopped by a signal; children killed\n";
    (void)!::write(STDERR_FILENO, program_invocation_short_name,
                   std::strlen(program_invocation_short_name));
    (void)!::write(STDERR_FILENO, why, std::strlen(why));
    ::_exit(1);
  }

  static inline std::atomic<pid_t> pids_[kMax] = {};
  static inline std::atomic<int> count_{0};
};

inline void pin_to_cpu(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Forks a child that dies with this process (also if it is gone already)
// and runs `body`, which does not return.
template <typename F>
pid_t fork_child(F body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    Children::in_new_child();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    body();
    ::_exit(0);
  }
  Children::add(pid);
  return pid;
}

// A child process running `words` (the program first), its standard error in
// a file of its own that is unlinked at once: the descriptor kept here holds
// it, and nothing is left behind. `prepare` runs in the child first (CPU
// placement, environment).
class Daemon {
 public:
  Daemon() = default;
  Daemon(std::string name, const std::vector<std::string>& words,
         const std::function<void()>& prepare = {})
      : name_(std::move(name)) {
    char path[] = "/tmp/nimbulink-bench.XXXXXX";
    log_fd_ = ::mkostemp(path, O_CLOEXEC | O_APPEND);
    if (log_fd_ < 0) fail("mkostemp");
    ::unlink(path);
    std::vector<std::string> text = words;
    std::vector<char*> argv;
    for (std::string& w : text) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork_child([&] {
      if (prepare) prepare();
      ::dup2(log_fd_, STDERR_FILENO);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    });
  }
  Daemon(Daemon&& o) noexcept { *this = std::move(o); }
  Daemon& operator=(Daemon&& o) noexcept {
    std::swap(name_, o.name_);
    std::swap(pid_, o.pid_);
    std::swap(log_fd_, o.log_fd_);
    std::swap(log_, o.log_);
    std::swap(parsed_, o.parsed_);
    return *this;
  }
  ~Daemon() {
    stop();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // All it has written to its standard error so far.
  const std::string& log() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::pread(log_fd_, buf, sizeof buf, static_cast<off_t>(log_.size()));
      if (n <= 0) return log_;
      log_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The complete lines of the log not yet handed to `f`.
  template <typename F>
  void each_new_line(F f) {
    log();
    for (std::size_t nl; (nl = log_.find('\n', parsed_)) != std::string::npos; parsed_ = nl + 1) {
      f(std::string_view(log_).substr(parsed_, nl - parsed_));
    }
  }

  // The first complete line at or after byte `from` of the log that contains
  // `needle`, waiting up to `timeout_ms` while the process runs.
  std::optional<std::string> wait_for(std::string_view needle, int timeout_ms,
                                      std::size_t from = 0) {
    const uint64_t deadline = mono_ns() + static_cast<uint64_t>(timeout_ms) * 1000000;
    for (;;) {
      const bool ran = running();
      const std::string& text = log();
      const std::size_t at = from < text.size() ? text.find(needle, from) : std::string::npos;
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return line_at(text, at);
      }
      if (!ran || mono_ns() >= deadline) return std::nullopt;
      sleep_ms(10);
    }
  }

  // The same, or the end of the run with the process's log.
  std::string expect(std::string_view needle, int timeout_ms, std::size_t from = 0) {
    if (std::optional<std::string> line = wait_for(needle, timeout_ms, from)) return *line;
    failed(running() ? "no line with \"" + std::string(needle) + "\"" : "ended");
  }

  [[noreturn]] void failed(const std::string& what) {
    give_up(name_ + ": " + what + "; its log:\n" + log());
  }

  // Whether it still runs; one that ended is reaped.
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    Children::forget(pid_);
    pid_ = -1;
    return false;
  }

  // SIGTERM, and whether it then ended by itself with status 0.
  bool terminate() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    Children::forget(pid_);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Killed and reaped.
  void stop() {
    Children::stop(pid_);
    pid_ = -1;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int log_fd_ = -1;
  std::string log_;
  std::size_t parsed_ = 0;  // bytes of log_ handed to each_new_line
};

// --- an installation on loopback ---------------------------------------------------

// Where one installation sits on loopback: the broker at P.0.1, site S bound
// at P.S.2 and injecting to P.S.3, its broadcast address, so that no site
// captures another's injections (P: a prefix "127.X." of the run's own).
// Site 1 captures `width` ports from `port` on and injects to the next
// `width`; every other site the other way round.
struct Plan {
  std::string prefix;
  uint16_t port = 0;
  int width = 1;

  std::string ip(int site, int host) const {
    return prefix + std::to_string(site) + "." + std::to_string(host);
  }
  std::string bind(int site) const { return ip(site, 2); }
  std::string bcast(int site) const { return ip(site, 3); }
  // The i-th port that site 1 captures and the others inject to, and the
  // i-th of the other way.
  uint16_t outward(int i = 0) const { return static_cast<uint16_t>(port + i); }
  uint16_t inward(int i = 0) const { return static_cast<uint16_t>(port + width + i); }
  std::string captures(int site) const { return range(site == 1 ? outward() : inward()); }
  std::string injects(int site) const { return range(site == 1 ? inward() : outward()); }

 private:
  std::string range(uint16_t first) const {
    return std::to_string(first) + "-" + std::to_string(first + width - 1);
  }
};

// A plan of the run's own for `sites` sites: the prefix 127.X. with X from
// 216 to 255 (above the test suite's prefixes), picked by the process id and
// `k`, and twice `width` ports free at the two addresses of every site.
inline Plan plan_of_this_run(int k, int sites, int width = 1) {
  Plan p{"127." + std::to_string(216 + (::getpid() + k) % 40) + ".", 0, width};
  uint32_t seed = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(k);
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    p.port = static_cast<uint16_t>(20000 + (seed >> 8) % 30000);
    bool free = true;
    for (int s = 1; s <= sites && free; ++s) {
      for (int i = 0; i < 2 * width && free; ++i) {
        for (const std::string& ip : {p.bind(s), p.bcast(s)}) {
          const int fd = try_udp(ipv4(ip, static_cast<uint16_t>(p.port + i)));
          if (fd < 0) free = false;
          if (fd >= 0) ::close(fd);
        }
      }
    }
    if (free) return p;
  }
  give_up("no free ports on " + p.prefix + "0.0/16");
}

// What an edge is started with beyond its installation's plan.
struct EdgeOptions {
  std::string stats = "0";              // --stats
  std::vector<std::string> extra = {};  // before --stats
};

// How a child of an installation is started beyond its command line.
struct Launch {
  std::vector<std::string> wrapper = {};  // words before the program's (valgrind and its own)
  std::function<void()> prepare = {};     // in the child first
};

// One broker and edges on loopback by a plan, all with one key.
class Installation {
 public:
  Installation(Plan plan, std::string program, std::string key)
      : plan_(std::move(plan)), program_(std::move(program)), key_(std::move(key)) {}

  const Plan& plan() const { return plan_; }
  Daemon& broker() { return broker_; }
  uint16_t broker_port() const { return broker_port_; }
  std::string broker_address() const { return plan_.ip(0, 1) + ":" + std::to_string(broker_port_); }
  // Site `site`'s edge, once started.
  Daemon& edge(int site) { return edges_.at(static_cast<std::size_t>(site - 1)); }
  std::deque<Daemon>& edges() { return edges_; }

  // The broker on a port of the system's choice, once it listens.
  Daemon& start_broker(const Launch& launch = {}) {
    broker_ = Daemon(
        "broker",
        words(launch, {"broker", "--listen", plan_.ip(0, 1) + ":0", "--key", key_, "--stats", "0"}),
        launch.prepare);
    const std::optional<uint16_t> port =
        listening_port(broker_.expect("broker listening on ", 60000));
    if (!port) broker_.failed("no listening port");
    broker_port_ = *port;
    return broker_;
  }

  // The edge of the next site (1 first) in `mode`.
  Daemon& start_edge(const std::string& mode, const EdgeOptions& o = {},
                     const Launch& launch = {}) {
    const int site = static_cast<int>(edges_.size()) + 1;
    std::vector<std::string> w = {"edge"};
    const std::pair<const char*, std::string> options[] = {{"--broker", broker_address()},
                                                           {"--site", std::to_string(site)},
                                                           {"--key", key_},
                                                           {"--bind", plan_.bind(site)},
                                                           {"--bcast", plan_.bcast(site)},
                                                           {"--capture", plan_.captures(site)},
                                                           {"--inject", plan_.injects(site)},
                                                           {"--mode", mode}};
    for (const auto& [name, value] : options) w.insert(w.end(), {name, value});
    w.insert(w.end(), o.extra.begin(), o.extra.end());
    w.insert(w.end(), {"--stats", o.stats});
    edges_.emplace_back("edge " + std::to_string(site), words(launch, w), launch.prepare);
    return edges_.back();
  }

  void stop() {
    edges_.clear();
    broker_.stop();
  }

 private:
  std::vector<std::string> words(const Launch& launch, std::vector<std::string> args) const {
    std::vector<std::string> w = launch.wrapper;
    w.push_back(program_);
    w.insert(w.end(), args.begin(), args.end());
    return w;
  }

  Plan plan_;
  std::string program_;
  std::string key_;
  Daemon broker_;
  uint16_t broker_port_ = 0;
  std::deque<Daemon> edges_;  // edges_[i] is site i + 1; a deque keeps references valid
};

// --- what /proc says about a process ---------------------------------------------

inline std::string proc_path(pid_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

// Time the process's main thread has run so far, in nanoseconds: the first
// field of /proc/PID/schedstat (0 when it is gone).
inline uint64_t run_time_ns(pid_t pid) {
  return std::strtoull(read_file(proc_path(pid, "schedstat")).c_str(), nullptr, 10);
}

// CPU seconds (utime + stime, every thread) of a process so far.
inline double cpu_seconds(pid_t pid) {
  const std::string stat = read_file(proc_path(pid, "stat"));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long ut = 0, st = 0;
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut,
              &st);
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory in kB (VmRSS), 0 when the process is gone.
inline uint64_t rss_kb(pid_t pid) {
  const std::string status = read_file(proc_path(pid, "status"));
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// The inodes of a process's sockets, from its descriptors.
inline std::vector<uint64_t> socket_inodes(pid_t pid) {
  std::vector<uint64_t> out;
  const std::string dir = proc_path(pid, "fd/");
  for (int fd = 0; fd < 1024; ++fd) {
    char link[128];
    const ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long long ino = 0;
    if (std::sscanf(link, "socket:[%llu]", &ino) == 1) out.push_back(ino);
  }
  return out;
}

// One IPv4 UDP socket of the machine, from /proc/net/udp.
struct UdpSocket {
  uint16_t port = 0;   // local
  uint64_t inode = 0;  // as in socket_inodes
  uint64_t drops = 0;  // datagrams the kernel dropped (full receive buffer, mostly)
};

// The machine's UDP sockets, or those of `inodes` only.
inline std::vector<UdpSocket> udp_sockets(const std::vector<uint64_t>* inodes = nullptr) {
  std::vector<UdpSocket> out;
  const std::string table = read_file("/proc/net/udp");
  for (std::size_t at = table.find('\n'); at != std::string::npos; at = table.find('\n', at + 1)) {
    unsigned port = 0;
    unsigned long long inode = 0, drops = 0;
    if (std::sscanf(table.c_str() + at + 1,
                    " %*d: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %llu %*u %*x %llu", &port,
                    &inode, &drops) == 3 &&
        (!inodes || std::find(inodes->begin(), inodes->end(), inode) != inodes->end())) {
      out.push_back({static_cast<uint16_t>(port), inode, drops});
    }
  }
  return out;
}

// --- CPUs and the machine --------------------------------------------------------

// Busy (all but idle and iowait), stolen and total clock ticks of the whole
// machine (`cpu` -1) or of each CPU, from /proc/stat.
struct CpuTicks {
  uint64_t busy = 0, steal = 0, total = 0;
};

inline std::vector<std::pair<int, CpuTicks>> cpu_ticks() {
  std::vector<std::pair<int, CpuTicks>> out;
  const std::string text = read_file("/proc/stat");
  for (std::size_t at = 0; text.compare(at, 3, "cpu") == 0;) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    int cpu = -1;
    unsigned long long v[8] = {};
    if (line[3] != ' ') cpu = std::atoi(line.c_str() + 3);
    if (std::sscanf(line.c_str() + line.find(' '), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
                    &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8) {
      continue;
    }
    CpuTicks t;
    for (unsigned long long x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];
    t.steal = v[7];
    out.emplace_back(cpu, t);
  }
  return out;
}

// The `n` CPUs that were least busy over the last half second, CPU 0 last as
// it serves most interrupts (on a shared machine the stages of a run should
// not sit on cores that others keep busy); none on a machine with fewer than
// `at_least` CPUs.
inline std::vector<int> idlest_cpus(std::size_t n, unsigned at_least) {
  if (::sysconf(_SC_NPROCESSORS_ONLN) < static_cast<long>(std::max<std::size_t>(n, at_least))) {
    return {};
  }
  const auto before = cpu_ticks();
  sleep_ms(500);
  const auto after = cpu_ticks();
  std::vector<std::pair<double, int>> load;
  for (const auto& [cpu, a] : after) {
    for (const auto& [c, b] : before) {
      if (c != cpu || cpu < 0 || a.total <= b.total) continue;
      const double busy =
          static_cast<double>(a.busy - b.busy) / static_cast<double>(a.total - b.total);
      load.emplace_back(cpu == 0 ? busy + 1 : busy, cpu);
    }
  }
  std::stable_sort(load.begin(), load.end());
  std::vector<int> out;
  for (std::size_t i = 0; i < load.size() && out.size() < n; ++i) out.push_back(load[i].second);
  if (out.size() < n) out.clear();
  return out;
}

// How busy the machine was from its making to `text()`: the share of all its
// CPU time that was busy (this run included) and stolen, and the load
// average, to print beside the figures of a shared machine.
class MachineLoad {
 public:
  MachineLoad() : start_(whole()) {}

  std::string text() const {
    const CpuTicks end = whole();
    const double total = static_cast<double>(end.total - start_.total);
    auto share = [&](uint64_t a, uint64_t b) {
      return total > 0 ? 100.0 * static_cast<double>(a - b) / total : 0.0;
    };
    std::string avg = read_file("/proc/loadavg");
    avg = avg.substr(0, avg.find(' ', avg.find(' ', avg.find(' ') + 1) + 1));
    char b[200];
    std::snprintf(b, sizeof b,
                  "machine during the run: %.0f%% of all CPU time busy (this run included), "
                  "%.1f%% stolen by the hypervisor; load average %s",
                  share(end.busy, start_.busy), share(end.steal, start_.steal), avg.c_str());
    return b;
  }

 private:
  static CpuTicks whole() {
    for (const auto& [cpu, t] : cpu_ticks()) {
      if (cpu < 0) return t;
    }
    return {};
  }
  CpuTicks start_;
};

// --- figures ---------------------------------------------------------------------

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The results of several targets, round by round. Every round runs each
// target once, in an order that rotates from round to round, so that a drift
// of the machine's load falls on all of them alike; ratios are taken within
// each round, where the drift cancels, and their median is reported.
template <typename Result>
class Rounds {
 public:
  explicit Rounds(std::size_t targets) : targets_(targets) {}

  // Round `round`: `run(target)` for every target in this round's order, its
  // result kept (nothing: the target was not run).
  template <typename F>
  void run(int round, F run) {
    by_round_.emplace_back(targets_);
    for (std::size_t step = 0; step < targets_; ++step) {
      const std::size_t t = (step + static_cast<std::size_t>(round)) % targets_;
      by_round_.back()[t] = run(t);
    }
  }

  // One figure of target `t`'s results, round by round.
  std::vector<double> of(std::size_t t, double Result::*figure) const {
    std::vector<double> v;
    for (const auto& r : by_round_) {
      if (r[t]) v.push_back((*r[t]).*figure);
    }
    return v;
  }
  double median_of(std::size_t t, double Result::*figure) const { return median(of(t, figure)); }
  // The median over the rounds of a's figure over b's.
  double median_ratio(std::size_t a, std::size_t b, double Result::*figure) const {
    std::vector<double> v;
    for (const auto& r : by_round_) {
      if (r[a] && r[b] && (*r[b]).*figure > 0) v.push_back((*r[a]).*figure / (*r[b]).*figure);
    }
    return median(v);
  }

 private:
  std::size_t targets_;
  std::vector<std::vector<std::optional<Result>>> by_round_;
};

}  // namespace nimbulink::bench
