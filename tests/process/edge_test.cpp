// A real broker and two real edges on loopback. Each site binds its own
// 127.x address for capture and injects to another, so one site's injections
// are never captured again by the other.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/punch_clock.hpp"
#include "support/udp.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

// Runs a broker and edges as child processes and follows datagrams from a socket on one site's
// capture address to a socket on the other site's injection address. The fixture picks addresses
// and ports first, then starts the broker, then the edges, and waits until both edges list each
// other before a test sends anything. Log lines are consumed as they are searched, so a later wait
// can only match something newer. Tests of the direct path may shift the edges' wall clock, which
// has to happen before the edges start.
constexpr std::string_view kKey = "edge-end-to-end-test-secret";

struct Site {
  int id;
  // An edge captures on `bind` and injects towards `bcast`, so a test sends to the one and listens
  // on the other.
  std::string bind, bcast;
};

class EdgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Addresses of their own per test process, so tests may run side by side.
    int net = 16 + getpid() % 200;
    // The second octet runs from 16 to 215: process 12345 gets 16 + 145 = 161 and so 127.161.x.x.
    // Processes whose ids differ by a multiple of 200 share a network.
    std::string pre = "127." + std::to_string(net) + ".";
    a_ = {1, pre + "1.2", pre + "1.3"};
    b_ = {2, pre + "2.2", pre + "2.3"};
    broker_ip_ = pre + "0.1";
    // The eight ports are asked for on all four addresses at once, because both edges and the
    // test's own sockets use the same numbers.
    base_ = free_ports({a_.bind, a_.bcast, b_.bind, b_.bcast}, 8);
    broker_port_ = free_ports({broker_ip_}, 1);
  }

  void start_broker() {
    // Address and port were fixed in SetUp, so a second call brings the broker back where the
    // running edges expect it.
    broker_ = std::make_unique<Child>(
        nimbulink({"broker", "--listen", broker_ip_ + ":" + std::to_string(broker_port_), "--key",
                   std::string(kKey), "--stats", "0"}));
    ASSERT_TRUE(broker_->wait_for_stderr("broker listening on", 5000ms)) << broker_->stderr_text();
  }

  // Starts the edges with their wall clock shifted so that the next punch
  // window opens one to two seconds after this call.
  void shift_to_punch_window() {
    // Without a shift the edges keep the real time, and the tests have to wait for the next
    // window, however far off it is. The shift is applied when an edge's command is built, so a
    // call after start_edge has no effect on that edge.
    if (const std::optional<int64_t> shift = punch_window_shift()) {
      shift_s_ = *shift;
      shifted_ = true;
    }
  }

  Command edge_command(std::vector<std::string> args) const {
    Command cmd = nimbulink(std::move(args));
    if (shifted_) shift_wall_clock(cmd, shift_s_);
    return cmd;
  }

  // Site A's edge capturing `range`, started by a shell after `ulimit`.
  Command limited_edge(const std::string& ulimit, const std::string& broker,
                       const std::string& range) const {
    Command cmd;
    cmd.path = "/bin/sh";
    cmd.args = {"-c",          ulimit + " && exec \"$0\" \"$@\"",
                NIMBULINK_BIN, "edge",
                "--broker",    broker,
                "--site",      "1",
                "--key",       std::string(kKey),
                "--bind",      a_.bind,
                "--capture",   range,
                "--inject",    "1-10",
                "--stats",     "0"};
    return cmd;
  }

  // The punch phase the edges see.
  uint64_t edge_phase_ms() const { return punch_phase_ms(shift_s_); }

  // Site A captures base..base+3 and injects base+4..base+7; site B the other way round.
  std::unique_ptr<Child> start_edge(const Site& s, std::vector<std::string> extra) {
    bool a = s.id == 1;
    std::string low = std::to_string(base_) + "-" + std::to_string(base_ + 3);
    std::string high = std::to_string(base_ + 4) + "-" + std::to_string(base_ + 7);
    // The short ping and dead times make a lost peer show up quickly. Tests quote them: the 1000
    // ms here reappear in the expected LOST line.
    std::vector<std::string> args = {"edge",
                                     "--broker",
                                     broker_ip_ + ":" + std::to_string(broker_port_),
                                     "--site",
                                     std::to_string(s.id),
                                     "--key",
                                     std::string(kKey),
                                     "--bind",
                                     s.bind,
                                     "--bcast",
                                     s.bcast,
                                     "--capture",
                                     a ? low : high,
                                     "--inject",
                                     a ? high : low,
                                     "--ping-ms",
                                     "100",
                                     "--dead-ms",
                                     "1000"};
    // The extra options come last, behind the common ones.
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(edge_command(args));
  }

  // Each edge must report the other, since one side's ONLINE line says nothing about what the
  // other side knows yet. The ASSERTs return only from this helper, so a test goes on after a
  // failure here.
  void start_both(std::vector<std::string> extra) {
    start_broker();
    edge_a_ = start_edge(a_, extra);
    edge_b_ = start_edge(b_, extra);
    ASSERT_TRUE(edge_a_->wait_for_stderr("peer site 2 ONLINE", 10000ms)) << edge_a_->stderr_text();
    ASSERT_TRUE(edge_b_->wait_for_stderr("peer site 1 ONLINE", 10000ms)) << edge_b_->stderr_text();
  }

  // Sends `d` to site A's capture port base+1; the copy B injects.
  std::vector<std::vector<uint8_t>> carry(const std::vector<uint8_t>& d, const Udp& rx) {
    Udp tx(a_.bind);
    EXPECT_TRUE(tx.send(d, a_.bind, static_cast<uint16_t>(base_ + 1)));
    // The first datagram may take 3 s, and after it 300 ms of silence end the loop. Extra copies
    // are therefore collected too, and a result of size 1 shows both delivery and the removal of
    // duplicates. `rx` must be bound before the call, or the injected datagram is lost.
    std::vector<std::vector<uint8_t>> got;
    while (auto r = rx.recv(got.empty() ? 3000ms : 300ms)) got.push_back(*r);
    return got;
  }

  Site a_, b_;
  std::string broker_ip_;
  uint16_t base_ = 0, broker_port_ = 0;
  std::unique_ptr<Child> broker_, edge_a_, edge_b_;
  int64_t shift_s_ = 0;
  bool shifted_ = false;
};

// The values wrap at 256: bytes(3, 250) gives 250, 1, 8. As 7 is odd, the pattern repeats only
// after 256 bytes, so shifted or cut data is noticed.
std::vector<uint8_t> bytes(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
  return d;
}

// The mode as the test's name: relay, p2p, both.
std::string mode_name(const ::testing::TestParamInfo<const char*>& info) {
  // Used as part of the test name, where GoogleTest accepts only letters, digits and underscores.
  return info.param;
}

class EdgeBridge : public EdgeProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(EdgeBridge, DatagramsArriveOnceAndUnchanged) {
  start_both({"--mode", GetParam(), "--dup", "3"});
  Udp rx(b_.bcast, static_cast<uint16_t>(base_ + 1));
  ASSERT_TRUE(rx.ok());
  for (const auto& d : {bytes(100, 1), bytes(0, 0), bytes(1400, 9)}) {
    auto got = carry(d, rx);
    ASSERT_EQ(got.size(), 1u) << "payload of " << d.size();
    EXPECT_EQ(got[0], d);
  }
  // The largest DATA payload arrives whole; a longer datagram, which the
  // capture socket could take only in part, not at all.
  auto largest = bytes(65477, 3);
  auto got = carry(largest, rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], largest);
  EXPECT_TRUE(carry(bytes(65507, 4), rx).empty());
  EXPECT_TRUE(edge_a_->wait_for_stderr(" datagram of 65507 bytes on port " +
                                           std::to_string(base_ + 1) +
                                           " longer than 65477: dropped (+0 suppressed)",
                                       1000ms))
      << edge_a_->stderr_text();
  EXPECT_TRUE(edge_b_->wait_for_stderr(
      "first packet injected on port " + std::to_string(base_ + 1) + " (from site 1)", 1000ms));
}

INSTANTIATE_TEST_SUITE_P(Modes, EdgeBridge, ::testing::Values("relay", "p2p"), mode_name);

TEST_F(EdgeProcess, BrokerRestartIsLostThenConnectedAndTrafficResumes) {
  start_both({"--mode", "relay"});
  broker_->kill();
  // Waits for the old process to end, because the new one binds the same port.
  broker_->wait(2000ms);
  ASSERT_TRUE(
      edge_a_->wait_for_stderr("LOST broker (no pong for 1000 ms) \u2013 will reconnect", 5000ms))
      << edge_a_->stderr_text();
  start_broker();
  ASSERT_TRUE(edge_a_->wait_for_stderr("CONNECTED to broker", 10000ms)) << edge_a_->stderr_text();
  // The first ONLINE line was consumed by start_both, so this one must come from the new
  // connection.
  ASSERT_TRUE(edge_a_->wait_for_stderr("peer site 2 ONLINE", 10000ms));
  Udp rx(b_.bcast, static_cast<uint16_t>(base_ + 1));
  auto got = carry(bytes(10, 5), rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytes(10, 5));
}

// The numbers of "tx direct/relay=D/R" (or rx) in a statistics line.
std::pair<uint64_t, uint64_t> path_counts(const std::string& line, const std::string& key) {
  // `key` includes the equals sign: "tx direct/relay=5/0" gives {5, 0}. A line without the key
  // gives {0, 0}, just like a period without traffic.
  auto at = line.find(key);
  if (at == std::string::npos) return {0, 0};
  unsigned long long d = 0, r = 0;
  std::sscanf(line.c_str() + at + key.size(), "%llu/%llu", &d, &r);
  return {d, r};
}

class DirectPath : public EdgeProcess, public ::testing::WithParamInterface<const char*> {};

// The punch window opens at most 45 s from now (a second or two with the
// shifted clock); the paths must be up within it.
TEST_P(DirectPath, ComesUpInThePunchWindowCarriesDataAndFallsBack) {
  const std::string mode = GetParam();
  shift_to_punch_window();
  start_both({"--mode", mode, "--stats", "1"});
  // Long enough for the 45 s wait of an unshifted clock, with 11 s to spare.
  auto up = edge_a_->wait_for_stderr("DIRECT path to site 2 UP via", 56000ms);
  ASSERT_TRUE(up) << edge_a_->stderr_text();
  ASSERT_TRUE(edge_b_->wait_for_stderr("DIRECT path to site 1 UP via", 5000ms));

  Udp rx(b_.bcast, static_cast<uint16_t>(base_ + 1));
  for (uint8_t i = 0; i < 5; ++i) {
    auto got = carry(bytes(200, i), rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], bytes(200, i));
  }
  // The statistics lines show how the datagrams went, over however many
  // periods they spread.
  uint64_t direct = 0, relay = 0;
  bool listed_direct = false;
  // In mode "both" each of the five datagrams is also counted on the relay; in "p2p" none may be
  // once the direct path is up.
  const uint64_t want_relay = mode == "both" ? 5 : 0;
  // Each line counts its own second, so the five may be split, say 2 and 3, and are added up. The
  // loop stops once enough are seen, and the exact comparison afterwards still catches a surplus.
  for (int i = 0; i < 10 && (direct < 5 || relay < want_relay); ++i) {
    auto line = edge_a_->wait_for_stderr(" stats 1s: ", 3000ms);
    ASSERT_TRUE(line);
    auto [d, r] = path_counts(*line, "tx direct/relay=");
    direct += d;
    relay += r;
    listed_direct = listed_direct || line->find("peers=[2:direct ") != std::string::npos;
  }
  EXPECT_EQ(direct, 5u);
  EXPECT_EQ(relay, want_relay);
  EXPECT_TRUE(listed_direct);

  edge_b_->kill();
  auto down = edge_a_->wait_for_stderr("DIRECT path to site 2 DOWN", 5000ms);
  ASSERT_TRUE(down);
  // Only p2p announces a fallback, as "both" has been using the relay all along.
  std::string tail =
      mode == "p2p" ? "(no pong for 500 ms) \u2013 falling back to relay" : "(no pong for 500 ms)";
  EXPECT_EQ(down->substr(down->size() - tail.size()), tail) << *down;

  // The broker still lists site 2 for a few seconds: what A captures now is
  // relayed, and nothing goes direct.
  EXPECT_TRUE(Udp(a_.bind).send(bytes(10, 1), a_.bind, static_cast<uint16_t>(base_ + 1)));
  // The earlier datagrams were all counted above, so the first line that is not 0/0 belongs to the
  // one just sent. It must read 0/1: nothing direct, one relayed.
  std::optional<std::pair<uint64_t, uint64_t>> after;
  for (int i = 0; i < 5 && !after; ++i) {
    auto line = edge_a_->wait_for_stderr(" stats 1s: ", 3000ms);
    ASSERT_TRUE(line);
    auto counts = path_counts(*line, "tx direct/relay=");
    if (counts.first + counts.second > 0) after = counts;
  }
  ASSERT_TRUE(after) << edge_a_->stderr_text();
  EXPECT_EQ(*after, std::make_pair(uint64_t{0}, uint64_t{1}));
}

INSTANTIATE_TEST_SUITE_P(Modes, DirectPath, ::testing::Values("p2p", "both"), mode_name);

// An edge that was stopped (as a busy router or a paused machine stops it)
// did not hear its peers' silence: when it runs again it reads what waits and
// pings, and neither its direct path nor the broker link goes down for it.
TEST_F(EdgeProcess, StoppedEdgeComesBackWithoutDownOrLost) {
  shift_to_punch_window();
  start_both({"--mode", "both"});
  ASSERT_TRUE(edge_b_->wait_for_stderr("DIRECT path to site 1 UP via", 56000ms))
      << edge_b_->stderr_text();
  ASSERT_TRUE(edge_a_->wait_for_stderr("DIRECT path to site 2 UP via", 5000ms));
  edge_b_->wait_for_stderr("\n", 300ms);  // what B has said so far
  const std::size_t before = edge_b_->stderr_text().size();
  ::kill(edge_b_->pid(), SIGSTOP);
  std::this_thread::sleep_for(1500ms);  // three times dead-ms's half, more than dead-ms
  ::kill(edge_b_->pid(), SIGCONT);
  edge_b_->wait_for_stderr("\n", 2000ms);  // gathers B's lines for two seconds
  const std::string after = edge_b_->stderr_text().substr(before);
  EXPECT_EQ(after.find(" DOWN"), std::string::npos) << after;
  EXPECT_EQ(after.find("LOST broker"), std::string::npos) << after;
}

TEST_F(EdgeProcess, RelayModeNeverBringsADirectPathUp) {
  shift_to_punch_window();
  start_both({"--mode", "relay"});
  // Watch through one whole punch window.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Both flags are needed because the loop may begin at any phase. A first reading of 12000 sets
  // neither, a later 3000 sets in_window, and only then does 10100 end the watch.
  bool in_window = false, past_window = false;
  while (!past_window && std::chrono::steady_clock::now() < deadline) {
    // This wait also paces the loop, at up to 200 ms a round.
    auto line = edge_a_->wait_for_stderr("DIRECT", 200ms);
    ASSERT_FALSE(line) << *line;
    uint64_t phase = edge_phase_ms();
    in_window = in_window || (phase >= 1000 && phase < 10000);
    past_window = in_window && phase >= 10000;
  }
  // Fails if the deadline came first, so the test cannot pass without having watched a window.
  EXPECT_TRUE(past_window);
  EXPECT_EQ(edge_b_->stderr_text().find("DIRECT"), std::string::npos);
  EXPECT_EQ(edge_a_->stderr_text().find("public endpoint"), std::string::npos);
}

TEST_F(EdgeProcess, CapturePortsHeldElsewhereAreSkippedWithOneWarning) {
  start_broker();
  // Sockets without address reuse hold two of site A's four capture ports.
  Udp held1(a_.bind, static_cast<uint16_t>(base_ + 1)),
      held2(a_.bind, static_cast<uint16_t>(base_ + 3));
  ASSERT_TRUE(held1.ok() && held2.ok());
  auto edge = start_edge(a_, {});
  std::string in_use = "Address already in use (os error " + std::to_string(EADDRINUSE) + ")";
  auto warning = edge->wait_for_stderr("WARNING", 5000ms);
  ASSERT_TRUE(warning) << edge->stderr_text();
  EXPECT_EQ(warning->substr(13),
            " WARNING: could not bind 2 capture port(s): " + std::to_string(base_ + 1) + " (" +
                in_use + "), " + std::to_string(base_ + 3) + " (" + in_use + ")");
  auto start = edge->wait_for_stderr("edge site 1: capturing", 5000ms);
  ASSERT_TRUE(start);
  EXPECT_NE(start->find("capturing 2/4 ports " + std::to_string(base_) + "-" +
                        std::to_string(base_ + 3) + " on " + a_.bind + ", injecting"),
            std::string::npos)
      << *start;
}

TEST_F(EdgeProcess, NoCapturePortAtAllIsFatal) {
  std::vector<std::unique_ptr<Udp>> held;
  for (int i = 0; i < 4; ++i)
    held.push_back(std::make_unique<Udp>(a_.bind, static_cast<uint16_t>(base_ + i)));
  // No broker is running, and none is needed: the edge has to give up over its capture ports
  // alone.
  auto edge = start_edge(a_, {});
  ExitStatus st = edge->wait(5000ms);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 2);
  const std::string& err = edge->stderr_text();
  EXPECT_NE(err.find(" WARNING: could not bind 4 capture port(s): "), std::string::npos) << err;
  EXPECT_NE(err.find("\nerror: no capture port could be bound\n"), std::string::npos) << err;
  // The start line must be missing, as the edge may not announce itself before it fails.
  EXPECT_EQ(err.find("edge site"), std::string::npos) << err;
}

TEST_F(EdgeProcess, UnbindableInjectSocketIsFatal) {
  Udp held(b_.bcast, 0);
  std::string taken = b_.bcast + ":" + std::to_string(held.port());
  auto edge = start_edge(a_, {"--inject-bind", taken});
  ExitStatus st = edge->wait(5000ms);
  EXPECT_EQ(st.code, 2);
  EXPECT_NE(edge->stderr_text().find("error: inject socket " + taken +
                                     ": Address already in use (os error " +
                                     std::to_string(EADDRINUSE) + ")\n"),
            std::string::npos)
      << edge->stderr_text();
}

TEST_F(EdgeProcess, OpenFileLimitIsRaisedForALargeCaptureRange) {
  uint16_t base = free_ports({a_.bind}, 1000);
  std::string range = std::to_string(base) + "-" + std::to_string(base + 999);
  // The soft limit of 256 would run out after some 250 capture sockets.
  Child edge(limited_edge("ulimit -S -n 256", "127.0.0.1:9", range));
  auto start = edge.wait_for_stderr("edge site 1: capturing", 10000ms);
  ASSERT_TRUE(start) << edge.stderr_text();
  EXPECT_NE(start->find("capturing 1000/1000 ports " + range), std::string::npos) << *start;
  EXPECT_EQ(edge.stderr_text().find("WARNING"), std::string::npos);
}

// A hard open-file limit below the capture range: the edge binds what it
// can, lists the rest as one range, and still has the descriptors for its
// inject and tunnel sockets and its lookups.
TEST_F(EdgeProcess, CaptureRangeBeyondTheHardLimitRunsShortOfPortsOnly) {
  uint16_t base = free_ports({a_.bind}, 1000);
  std::string range = std::to_string(base) + "-" + std::to_string(base + 999);
  Child edge(limited_edge("ulimit -n 300", "localhost:9", range));
  auto start = edge.wait_for_stderr("edge site 1: capturing", 10000ms);
  ASSERT_TRUE(start) << edge.stderr_text();
  unsigned bound = 0;
  ASSERT_EQ(std::sscanf(start->c_str() + start->find("capturing"), "capturing %u/1000", &bound), 1);
  EXPECT_GT(bound, 200u);
  EXPECT_LT(bound, 300u);
  EXPECT_NE(edge.stderr_text().find(" WARNING: could not bind " + std::to_string(1000 - bound) +
                                    " capture port(s): " + std::to_string(base + bound) + "-" +
                                    std::to_string(base + 999) +
                                    " (Too many open files (os error 24))\n"),
            std::string::npos)
      << edge.stderr_text();
  EXPECT_TRUE(edge.wait_for_stderr("broker resolved to 127.0.0.1:9", 5000ms)) << edge.stderr_text();
  EXPECT_TRUE(edge.running());
}

}  // namespace
}  // namespace nimbulink::test
