// What the loopback benchmarks share: clocks, files, IPv4 UDP sockets, child
// processes (the daemon and the minimal forwarders beside it), their CPU time
// and memory from /proc, and medians. Header-only: every .cpp in bench/ is a
// program of its own.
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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbulink::bench {

// --- failing -------------------------------------------------------------------

// Ends the run with "{program}: {what}: {errno text}".
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

// --- usage ---------------------------------------------------------------------

// --help or -h anywhere on the command line asks for the usage text instead
// of a run: then it goes to standard output and the caller returns 0.
inline bool usage_asked(int argc, char** argv, std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return true;
    }
  }
  return false;
}

// A command line the program does not understand: the usage text on standard
// error, and the exit status to return.
inline int usage_error(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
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

// The first complete line at or after byte `from` of the file `path` that
// contains `needle`, waiting up to `timeout_ms`.
inline std::optional<std::string> wait_for_line(const std::string& path, std::string_view needle,
                                                int timeout_ms, std::size_t from = 0) {
  const uint64_t deadline = mono_ns() + static_cast<uint64_t>(timeout_ms) * 1000000;
  for (;;) {
    const std::string text = read_file(path);
    const std::size_t at = from < text.size() ? text.find(needle, from) : std::string::npos;
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return line_at(text, at);
    }
    if (mono_ns() >= deadline) return std::nullopt;
    sleep_ms(20);
  }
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
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) fail("bad address " + ip);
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

// --- the daemon's command lines ----------------------------------------------------

// `program broker ...` without statistics lines.
inline std::vector<std::string> broker_command(const std::string& program,
                                               const std::string& listen, const std::string& key) {
  return {program, "broker", "--listen", listen, "--key", key, "--stats", "0"};
}

// What an edge is started with; `extra` goes before `--stats`.
struct EdgeCommand {
  std::string program;
  std::string broker;
  int site = 0;
  std::string key, bind, bcast, capture, inject, mode;
  std::string stats = "0";
  std::vector<std::string> extra = {};

  std::vector<std::string> words() const {
    std::vector<std::string> w = {
        program,     "edge",  "--broker", broker, "--site",  std::to_string(site),
        "--key",     key,     "--bind",   bind,   "--bcast", bcast,
        "--capture", capture, "--inject", inject, "--mode",  mode};
    w.insert(w.end(), extra.begin(), extra.end());
    w.insert(w.end(), {"--stats", stats});
    return w;
  }
};

// --- child processes -------------------------------------------------------------

inline void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// In a new child: die with `parent`, and do not outlive it if it is gone already.
inline void die_with(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
}

// Forks a child that dies with this process and runs `body`, which does not
// return.
template <typename F>
pid_t fork_child(F body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    die_with(parent);
    body();
    ::_exit(0);
  }
  return pid;
}

// Runs `words` (the program first) as a child that dies with this process,
// its standard error on `err_fd`, standard input and output on /dev/null;
// `prepare` runs in the child first (CPU placement, environment).
template <typename F>
pid_t spawn_with_stderr(const std::vector<std::string>& words, int err_fd, F prepare) {
  std::vector<std::string> text = words;
  std::vector<char*> argv;
  for (std::string& w : text) argv.push_back(w.data());
  argv.push_back(nullptr);
  return fork_child([&] {
    prepare();
    ::dup2(err_fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  });
}

inline pid_t spawn_with_stderr(const std::vector<std::string>& words, int err_fd) {
  return spawn_with_stderr(words, err_fd, [] {});
}

// Kills every child first, then reaps them; async-signal-safe.
inline void kill_and_reap(std::span<const pid_t> pids) {
  for (pid_t p : pids) {
    if (p > 0) ::kill(p, SIGKILL);
  }
  for (pid_t p : pids) {
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
}

inline void kill_and_reap(pid_t pid) {
  kill_and_reap(std::span<const pid_t>(&pid, 1));
}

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

inline std::vector<UdpSocket> udp_sockets() {
  std::vector<UdpSocket> out;
  const std::string table = read_file("/proc/net/udp");
  for (std::size_t at = table.find('\n'); at != std::string::npos; at = table.find('\n', at + 1)) {
    unsigned port = 0;
    unsigned long long inode = 0, drops = 0;
    if (std::sscanf(table.c_str() + at + 1,
                    " %*d: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %llu %*u %*x %llu", &port,
                    &inode, &drops) == 3) {
      out.push_back({static_cast<uint16_t>(port), inode, drops});
    }
  }
  return out;
}

// --- figures ---------------------------------------------------------------------

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace nimbulink::bench
