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
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bench_support.hpp"

namespace {

using namespace nimbulink::bench;

constexpr const char* kKey = "callgrind benchmark shared secret 0123456789";
constexpr std::size_t kPayload = 100;
constexpr int kStartMs = 60000;  // callgrind starts a process slowly
constexpr int kWaitMs = 5000;    // for one datagram through the chain

constexpr std::string_view kUsage =
    "usage: callgrind_paths [--datagrams N] [--only capture|relay|receive]\n"
    "                       [--program PATH] [--valgrind PATH] [--keep DIR]\n"
    "Instructions per datagram (callgrind) on edge A's capture path, the broker's\n"
    "relay and edge B's receive path: a broker and two edges on loopback, relay\n"
    "mode, 100-byte datagrams sent in lock-step, the process measured under\n"
    "callgrind. Each path runs twice, with N/5 and N datagrams (default N: 5000);\n"
    "the figure is the difference of the totals over the difference of the counts.\n"
    "  --program PATH   the nimbulink binary (default: the one of this build)\n"
    "  --valgrind PATH  default: /usr/bin/valgrind\n"
    "  --keep DIR       keep callgrind's output files there, callgrind.PATH.COUNT,\n"
    "                   for callgrind_annotate\n"
    "No CPU pinning: instruction counts do not depend on placement.\n";

enum class Path { Capture, Relay, Receive };
constexpr const char* kPathNames[] = {"capture", "relay", "receive"};

struct Settings {
  uint64_t datagrams = 5000;
  std::string only;
  std::string program = NIMBULINK_BIN;
  std::string valgrind = "/usr/bin/valgrind";
  std::string keep;  // a folder for callgrind's output files, or none
};

// The totals callgrind wrote to `out` at the process's end.
uint64_t callgrind_total(const std::string& out) {
  const std::string text = read_file(out);
  for (const char* key : {"\nsummary: ", "\ntotals: "}) {
    const std::size_t at = text.find(key);
    if (at != std::string::npos)
      return std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
  }
  give_up("no totals in " + out);
}

// Where callgrind writes: into --keep's folder, or a file removed after.
std::string output_file(const Settings& s, Path path, uint64_t count) {
  if (!s.keep.empty()) {
    return s.keep + "/callgrind." + kPathNames[static_cast<int>(path)] + "." +
           std::to_string(count);
  }
  char name[] = "/tmp/callgrind_paths.XXXXXX";
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) fail("mkostemp");
  ::close(fd);
  return name;
}

// One run of the chain with `count` datagrams: the measured process's total.
uint64_t run_chain(const Settings& s, Path path, uint64_t count) {
  Installation inst(plan_of_this_run(0, 2), s.program, kKey);
  const Plan& plan = inst.plan();
  const std::string out = output_file(s, path, count);
  auto launch = [&](Path p) {
    return p == path ? Launch{{s.valgrind, "--tool=callgrind", "--callgrind-out-file=" + out}}
                     : Launch{};
  };
  const EdgeOptions edge{.extra = {"--ping-ms", "1000", "--dead-ms", "30000"}};

  // Sockets first: B injects at its broadcast address, A's datagrams come
  // from a sender of their own.
  const int rx = udp(ipv4(plan.bcast(2), plan.outward()));
  set_receive_timeout(rx, kWaitMs);
  const int tx = udp(ipv4(plan.ip(0, 2), 0));

  inst.start_broker(launch(Path::Relay));
  Daemon& a = inst.start_edge("relay", edge, launch(Path::Capture));
  Daemon& b = inst.start_edge("relay", edge, launch(Path::Receive));
  a.expect("peer site 2 ONLINE", kStartMs);
  b.expect("peer site 1 ONLINE", kStartMs);

  uint8_t payload[kPayload] = {};
  uint8_t got[2048];
  const sockaddr_in capture = ipv4(plan.bind(1), plan.outward());
  uint64_t resent = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::memcpy(payload, &i, sizeof i);
    for (;;) {
      send_to(tx, payload, sizeof payload, capture);
      const ssize_t n = ::recv(rx, got, sizeof got, 0);
      if (n == static_cast<ssize_t>(sizeof payload) && std::memcmp(got, &i, sizeof i) == 0) break;
      if (n < 0 && ++resent > 10) a.failed("datagrams do not come through");
    }
  }
  if (resent > 0) {
    std::fprintf(stderr, "callgrind_paths: %" PRIu64 " datagram(s) sent again\n", resent);
  }

  Daemon& under = path == Path::Capture ? inst.edge(1)
                  : path == Path::Relay ? inst.broker()
                                        : inst.edge(2);
  if (!under.terminate()) under.failed("did not end cleanly");
  inst.stop();
  const uint64_t total = callgrind_total(out);
  if (s.keep.empty()) ::unlink(out.c_str());
  ::close(rx);
  ::close(tx);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (const std::optional<int> status = parse_command_line(
          argc, argv, kUsage,
          {number<uint64_t>("--datagrams", s.datagrams, 10, 100000000),
           choice("--only", s.only, {"capture", "relay", "receive"}), text("--program", s.program),
           text("--valgrind", s.valgrind), text("--keep", s.keep)})) {
    return *status;
  }
  Children::kill_on_exit(0);

  const uint64_t shorter = s.datagrams / 5;
  std::printf("callgrind_paths: %s, %zu-byte datagrams, %" PRIu64 " and %" PRIu64
              " per run\n%-8s %14s %14s %12s\n",
              s.program.c_str(), kPayload, shorter, s.datagrams, "path", "short total",
              "long total", "per datagram");
  std::fflush(stdout);
  for (int p = 0; p < 3; ++p) {
    if (!s.only.empty() && s.only != kPathNames[p]) continue;
    const auto path = static_cast<Path>(p);
    const uint64_t a = run_chain(s, path, shorter);
    const uint64_t b = run_chain(s, path, s.datagrams);
    const double per = (static_cast<double>(b) - static_cast<double>(a)) /
                       static_cast<double>(s.datagrams - shorter);
    std::printf("%-8s %14" PRIu64 " %14" PRIu64 " %12.1f\n", kPathNames[p], a, b, per);
    std::fflush(stdout);
  }
  return 0;
}
