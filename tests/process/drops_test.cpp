// What the kernel drops on a receiving socket shows: a flood into a stopped
// process overruns its socket, and the WARNING lines that follow add up to
// the kernel's own count (the drops column of /proc/net/udp).
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/udp.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "drops test key, long enough to use";

// The kernel's drop count of the IPv4 UDP socket bound to ip:port.
std::optional<uint64_t> kernel_drops(const std::string& ip, uint16_t port) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  char local[32];
  // The address as the kernel prints it: the 32-bit word in host order, then the port.
  std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, addr, word;
    fields >> slot >> addr;
    if (addr != local) continue;
    std::vector<std::string> rest;
    while (fields >> word) rest.push_back(word);
    if (rest.empty()) return std::nullopt;
    return std::stoull(rest.back());
  }
  return std::nullopt;
}

// Stops the process, sends it far more than its receive buffer holds and
// lets it go on. What it reads was queued before the drops and carries no
// count of them; with `one_more`, a datagram queued after the drops does.
void flood_while_stopped(const Child& child, const std::string& ip, uint16_t port, bool one_more) {
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  Udp tx(ip);
  const std::vector<uint8_t> d(1000, 0x5a);
  for (int i = 0; i < 20000; ++i) tx.send(d, ip, port);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  if (!one_more) return;
  std::this_thread::sleep_for(300ms);
  tx.send(d, ip, port);
}

struct Target {
  const char* name;
  std::vector<std::string> (*args)(const std::string& ip, uint16_t port);
  std::string socket;  // as the WARNING names it
  friend void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
};

std::vector<std::string> edge_args(const std::string& ip, uint16_t port) {
  return {"edge",
          "--broker",
          "127.0.0.1:9",
          "--site",
          "1",
          "--key",
          kKey,
          "--bind",
          ip,
          "--bcast",
          "127.0.0.255",
          "--capture",
          std::to_string(port),
          "--inject",
          "1-10",
          "--stats",
          "0"};
}
std::vector<std::string> broker_args(const std::string& ip, uint16_t port) {
  return {"broker", "--listen", ip + ":" + std::to_string(port), "--key", kKey, "--stats", "0"};
}

class KernelDrops : public ::testing::TestWithParam<Target> {};

// Two floods within 5 s: the first line soon, the second one 5 s later with
// what was held back; at the journal's warning priority. After the first the
// socket goes quiet, and its drops are reported all the same.
TEST_P(KernelDrops, WarningLinesAddUpToTheKernelsCount) {
#ifdef NIMBULINK_EMULATED
  GTEST_SKIP() << "skipped: the emulator does not hand the program the kernel's drop count";
#endif
  const Target& t = GetParam();
  const std::string ip = "127." + std::to_string(16 + getpid() % 200) + ".9.2";
  const uint16_t port = free_ports({ip}, 1);
  Command cmd = nimbulink(t.args(ip, port));
  cmd.stderr_is_journal = true;
  Child child(cmd);
  ASSERT_TRUE(
      child.wait_for_stderr(t.name == std::string("edge") ? "capturing" : "listening", 5000ms))
      << child.stderr_text();

  const std::regex warning("^<4>\\S+ WARNING: kernel dropped (\\d+) datagram\\(s\\) on " +
                           t.socket + " \\(receive buffer full\\)$");
  uint64_t reported = 0;
  for (int round = 0; round < 2; ++round) {
    flood_while_stopped(child, ip, port, round == 1);
    const std::optional<std::string> line = child.wait_for_stderr("kernel dropped", 8000ms);
    ASSERT_TRUE(line) << child.stderr_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, warning)) << *line;
    reported += std::stoull(m[1]);
  }
  const std::optional<uint64_t> counted = kernel_drops(ip, port);
  ASSERT_TRUE(counted);
  EXPECT_GT(*counted, 0u);
  EXPECT_EQ(reported, *counted);
}

INSTANTIATE_TEST_SUITE_P(Sockets, KernelDrops,
                         ::testing::Values(Target{"edge", edge_args, "capture port \\d+"},
                                           Target{"broker", broker_args, "the broker socket"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbulink::test
