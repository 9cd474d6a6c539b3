// Instructions per datagram on the three paths a datagram takes, counted by
// callgrind, which makes the figures repeatable where timings are not:
//
//   capture: edge A's captured datagram to its sealed copy to the broker;
//   relay:   the broker's DATA from site 1 to its copy for site 2;
//   receive: edge B's tunnel DATA to the datagram it injects.
//
//   this program --UDP--> edge A --DATA--> broker --DATA--> edge B --UDP--> this program
//
// Each path runs the same chain of real processes on loopback (relay mode,
// dup=1), with the process of that path under callgrind and the others
// plain. Datagrams go in lock-step: the next is sent once the last has come
// out of edge B, so every datagram meets an idle process and takes one poll
// wake-up and one receive batch of its own; no timing changes the work. The
// chain runs twice, with a short and a long series; the difference of the
// two totals over the difference of the counts is the figure, without the
// start-up and the ending. What stays in it is the timers of the seconds the
// long series takes longer, a few instructions per datagram.
#include <sys/wait.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"

namespace {

using namespace nimbulink::bench;

constexpr const char* kKey = "callgrind benchmark shared secret 0123456789";
constexpr uint16_t kPort = 47000;      // captured at A, injected at B
constexpr uint16_t kBackPort = 47001;  // the other way round, unused
constexpr std::size_t kPayload = 100;
constexpr int kStartMs = 60000;  // callgrind starts a process slowly
constexpr int kWaitMs = 5000;    // for one datagram through the chain

constexpr std::string_view kUsage =
    "usage: callgrind_paths [--datagrams N] [--only capture|relay|receive]\n"
    "                       [--program PATH] [--valgrind PATH]\n"
    "Instructions per datagram (callgrind) on edge A's capture path, the broker's\n"
    "relay and edge B's receive path: a broker and two edges on loopback, relay\n"
    "mode, 100-byte datagrams sent in lock-step, the process measured under\n"
    "callgrind. Each path runs twice, with N/5 and N datagrams (default N: 5000);\n"
    "the figure is the difference of the totals over the difference of the counts.\n"
    "  --program PATH   the nimbulink binary (default: the one of this build)\n"
    "  --valgrind PATH  default: /usr/bin/valgrind\n"
    "No CPU pinning: instruction counts do not depend on placement.\n";

enum class Path { Capture, Relay, Receive };
constexpr const char* kPathNames[] = {"capture", "relay", "receive"};

struct Settings {
  uint64_t datagrams = 5000;
  std::optional<Path> only;
  std::string program = NIMBULINK_BIN;
  std::string valgrind = "/usr/bin/valgrind";
};

std::optional<Settings> parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* v = argv[++i];
    if (a == "--datagrams") {
      s.datagrams = std::strtoull(v, nullptr, 10);
      if (s.datagrams < 10) return std::nullopt;
    } else if (a == "--only") {
      for (int p = 0; p < 3; ++p) {
        if (std::string_view(v) == kPathNames[p]) s.only = static_cast<Path>(p);
      }
      if (!s.only) return std::nullopt;
    } else if (a == "--program") {
      s.program = v;
    } else if (a == "--valgrind") {
      s.valgrind = v;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

struct Process {
  std::string name;
  std::string log;  // its standard error
  pid_t pid = -1;
};

std::string temp_file(const char* what) {
  std::string path = std::string("/tmp/callgrind_paths.") + what + ".XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) fail("mkostemp");
  ::close(fd);
  return path;
}

Process spawn(const std::string& name, const std::vector<std::string>& words) {
  Process p{name, temp_file(name.c_str())};
  const int fd = ::open(p.log.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + p.log);
  p.pid = spawn_with_stderr(words, fd);
  ::close(fd);
  return p;
}

[[noreturn]] void failed(const Process& p, const std::string& what) {
  std::fprintf(stderr, "callgrind_paths: %s: %s; its log:\n%s\n", p.name.c_str(), what.c_str(),
               read_file(p.log).c_str());
  std::exit(1);
}

// The line of `p`'s log with `needle`, while `p` runs.
std::string wait_for(const Process& p, std::string_view needle) {
  for (int waited = 0; waited < kStartMs; waited += 100) {
    if (std::optional<std::string> line = wait_for_line(p.log, needle, 100)) return *line;
    if (::waitpid(p.pid, nullptr, WNOHANG) == p.pid) failed(p, "ended");
  }
  failed(p, "no line with \"" + std::string(needle) + "\"");
}

// The chain's addresses: 127.A.B.x with A.B from this process's id, so that
// runs beside each other do not meet.
struct Addresses {
  std::string prefix;
  std::string at(int host) const { return prefix + std::to_string(host); }
};

Addresses addresses() {
  const unsigned id = static_cast<unsigned>(::getpid()) % 60000;
  return {"127." + std::to_string(100 + id / 250) + "." + std::to_string(1 + id % 250) + "."};
}

// The totals callgrind wrote to `out` at the process's end.
uint64_t callgrind_total(const std::string& out) {
  const std::string text = read_file(out);
  for (const char* key : {"\nsummary: ", "\ntotals: "}) {
    const std::size_t at = text.find(key);
    if (at != std::string::npos)
      return std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
  }
  std::fprintf(stderr, "callgrind_paths: no totals in %s\n", out.c_str());
  std::exit(1);
}

// One run of the chain with `count` datagrams: the measured process's total.
uint64_t run_chain(const Settings& s, Path path, uint64_t count) {
  const Addresses a = addresses();
  auto range = [](uint16_t port) { return std::to_string(port) + "-" + std::to_string(port); };
  const std::string out = temp_file("out");
  auto measured = [&](Path p, std::vector<std::string> words) {
    if (p != path) return words;
    words.insert(words.begin(), {s.valgrind, "--tool=callgrind", "--callgrind-out-file=" + out});
    return words;
  };
  auto edge = [&](int site, int bind, int bcast, const std::string& broker) {
    EdgeCommand c{.program = s.program,
                  .broker = broker,
                  .site = site,
                  .key = kKey,
                  .bind = a.at(bind),
                  .bcast = a.at(bcast),
                  .capture = range(site == 1 ? kPort : kBackPort),
                  .inject = range(site == 1 ? kBackPort : kPort),
                  .mode = "relay",
                  .extra = {"--ping-ms", "1000", "--dead-ms", "30000"}};
    return c.words();
  };

  // Sockets first: B injects at its broadcast address, A's datagrams come
  // from a sender of their own.
  const int rx = udp(ipv4(a.at(5), kPort));
  set_receive_timeout(rx, kWaitMs);
  const int tx = udp(ipv4(a.at(7), 0));

  Process broker =
      spawn("broker", measured(Path::Relay, broker_command(s.program, a.at(1) + ":0", kKey)));
  const std::optional<uint16_t> broker_port =
      listening_port(wait_for(broker, "broker listening on"));
  if (!broker_port) failed(broker, "no listening port");
  const std::string broker_addr = a.at(1) + ":" + std::to_string(*broker_port);
  Process ea = spawn("edge A", measured(Path::Capture, edge(1, 2, 3, broker_addr)));
  Process eb = spawn("edge B", measured(Path::Receive, edge(2, 4, 5, broker_addr)));
  wait_for(ea, "peer site 2 ONLINE");
  wait_for(eb, "peer site 1 ONLINE");

  uint8_t payload[kPayload] = {};
  uint8_t got[2048];
  const sockaddr_in capture = ipv4(a.at(2), kPort);
  uint64_t resent = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::memcpy(payload, &i, sizeof i);
    for (;;) {
      send_to(tx, payload, sizeof payload, capture);
      const ssize_t n = ::recv(rx, got, sizeof got, 0);
      if (n == static_cast<ssize_t>(sizeof payload) && std::memcmp(got, &i, sizeof i) == 0) break;
      if (n < 0 && ++resent > 10) failed(ea, "datagrams do not come through");
    }
  }
  if (resent > 0) {
    std::fprintf(stderr, "callgrind_paths: %" PRIu64 " datagram(s) sent again\n", resent);
  }

  Process* under = path == Path::Capture ? &ea : path == Path::Relay ? &broker : &eb;
  ::kill(under->pid, SIGTERM);
  int status = 0;
  ::waitpid(under->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed(*under, "did not end cleanly");
  under->pid = -1;
  const pid_t rest[] = {broker.pid, ea.pid, eb.pid};
  kill_and_reap(rest);
  const uint64_t total = callgrind_total(out);
  for (const Process* p : {&broker, &ea, &eb}) ::unlink(p->log.c_str());
  ::unlink(out.c_str());
  ::close(rx);
  ::close(tx);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (usage_asked(argc, argv, kUsage)) return 0;
  const std::optional<Settings> s = parse(argc, argv);
  if (!s) return usage_error(kUsage);

  const uint64_t shorter = s->datagrams / 5;
  std::printf("callgrind_paths: %s, %zu-byte datagrams, %" PRIu64 " and %" PRIu64
              " per run\n%-8s %14s %14s %12s\n",
              s->program.c_str(), kPayload, shorter, s->datagrams, "path", "short total",
              "long total", "per datagram");
  std::fflush(stdout);
  for (int p = 0; p < 3; ++p) {
    const auto path = static_cast<Path>(p);
    if (s->only && *s->only != path) continue;
    const uint64_t a = run_chain(*s, path, shorter);
    const uint64_t b = run_chain(*s, path, s->datagrams);
    const double per = (static_cast<double>(b) - static_cast<double>(a)) /
                       static_cast<double>(s->datagrams - shorter);
    std::printf("%-8s %14" PRIu64 " %14" PRIu64 " %12.1f\n", kPathNames[p], a, b, per);
    std::fflush(stdout);
  }
  return 0;
}
