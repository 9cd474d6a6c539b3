// The status text for the service manager, through the edge's life: looking
// up the broker, waiting for its first answer, connected, lost, reconnected.
#include "fixture.hpp"

namespace nimbulink::test {
namespace {

// 13:14:15.900 UTC on a day far from 1970, in the middle of a punch cycle's
// quiet part (phase 20 s of 45), so no punching gets in the way.
constexpr uint64_t kLossWall =
    ((19000ull * 86400 + 13 * 3600 + 14 * 60 + 15) * 1000 + 900) * 1000000ull;

class StatusTest : public EdgeTest {
 protected:
  // The text now.
  std::string status() { return e().status_text(now); }
  // Ticks for `d`, reading the status after each.
  void run_for(util::Duration d) {
    for (util::Duration t{}; t < d; t += cfg.ping_every) {
      advance(cfg.ping_every);
      e().on_timers(now, wall);
      status();
    }
  }
};

const std::string kWaiting = "waiting for the first answer from broker 192.0.2.1:40000 for ";
const std::string kHint = " s (check the key, the broker's port and firewalls)";

TEST_F(StatusTest, FromTheLookupThroughWaitingConnectedLostAndBack) {
  auto c = base_config();
  c.mode = Mode::Relay;
  make(c);
  EXPECT_EQ(status(), "resolving broker 192.0.2.1:40000");
  lookup_result(std::string("failed to lookup address information: Name or service not known"));
  const std::string failed =
      "resolving broker 192.0.2.1:40000 (last attempt: failed to lookup address information: "
      "Name or service not known)";
  EXPECT_EQ(status(), failed);
  e().on_timers(now, wall);  // the next lookup starts; the last error stays
  EXPECT_TRUE(io.lookup_running);
  EXPECT_EQ(status(), failed);

  // A wrong key or a closed port: PINGs go out, nothing comes back. The
  // seconds count from the first PING, in steps of 5, through the socket
  // that a new lookup opens for the same address after --dead-ms.
  advance(1s);
  link();
  EXPECT_EQ(status(), kWaiting + "0" + kHint);
  run_for(4500ms);
  EXPECT_EQ(status(), kWaiting + "0" + kHint);
  run_for(500ms);
  EXPECT_EQ(status(), kWaiting + "5" + kHint);
  lookup_result(kBroker);
  EXPECT_EQ(io.opened.size(), 2u);
  run_for(5s);
  EXPECT_EQ(status(), kWaiting + "10" + kHint);

  broker_pong({});
  EXPECT_EQ(status(), "connected to broker 192.0.2.1:40000, peers 0 direct, 0 relay");
  broker_pong({3, 7});
  EXPECT_EQ(status(), "connected to broker 192.0.2.1:40000, peers 0 direct, 2 relay");
  broker_pong({7});
  EXPECT_EQ(status(), "connected to broker 192.0.2.1:40000, peers 0 direct, 1 relay");

  // Silence for --dead-ms: the loss at the wall clock of the LOST line, kept
  // through the new socket of the reconnect.
  run_for(2500ms);
  wall = kLossWall - 500'000'000;
  e().on_timers(now, wall);
  EXPECT_TRUE(e().connected());
  advance(500ms);
  e().on_timers(now, wall);
  ASSERT_FALSE(e().connected());
  EXPECT_EQ(status(), "broker 192.0.2.1:40000 lost since 13:14:15 UTC, peers 0 direct, 0 relay");
  lookup_result(kBroker);
  EXPECT_EQ(io.opened.size(), 3u);
  run_for(10s);
  EXPECT_EQ(status(), "broker 192.0.2.1:40000 lost since 13:14:15 UTC, peers 0 direct, 0 relay");
  broker_pong({7});
  EXPECT_EQ(status(), "connected to broker 192.0.2.1:40000, peers 0 direct, 1 relay");
}

TEST_F(StatusTest, DirectPathsCountOnTheirOwnAndOutliveTheBroker) {
  auto c = base_config();
  c.direct_timeout = 1500ms;
  make(c);
  connect({3, 7});
  const SockAddr from3 = v4(198, 51, 100, 3, 4000);
  peer_pong(3, from3);
  EXPECT_EQ(status(), "connected to broker 192.0.2.1:40000, peers 1 direct, 1 relay");

  // The broker goes silent; the direct path carries on.
  for (int i = 0; i < 6; ++i) {
    advance(500ms);
    if (i < 5) peer_pong(3, from3);
    e().on_timers(now, wall);
  }
  ASSERT_FALSE(e().connected());
  const std::string since = util::ts(wall).substr(0, 8);
  EXPECT_EQ(status(),
            "broker 192.0.2.1:40000 lost since " + since + " UTC, peers 1 direct, 0 relay");
  run_for(1500ms);
  EXPECT_EQ(status(),
            "broker 192.0.2.1:40000 lost since " + since + " UTC, peers 0 direct, 0 relay");
}

TEST_F(StatusTest, ASocketThatCannotBeOpenedIsTheLastAttempt) {
  make(base_config());
  io.open_error = EMFILE;
  lookup_result(kBroker);
  EXPECT_EQ(status(),
            "resolving broker 192.0.2.1:40000 (last attempt: cannot open tunnel socket: Too many "
            "open files (os error 24))");
  io.open_error = 0;
  lookup_result(kBroker);
  EXPECT_EQ(status(), kWaiting + "0" + kHint);
}

// Each socket's drops: a WARNING at once, then at most one per 5 s carrying
// what was held back, so that the lines add up; the status text shows the
// last figure until the drops have stopped for 10 s.
TEST_F(StatusTest, KernelDropsAreWarnedPerSocketAndShownWhileTheyGoOn) {
  make(base_config());
  connect({});
  const std::string connected = "connected to broker 192.0.2.1:40000, peers 0 direct, 0 relay";
  EXPECT_EQ(status(), connected);
  take_lines();
  const std::string warn = " WARNING: kernel dropped ";
  const std::string full = " (receive buffer full)";

  e().on_capture_drops(5002, 40, now);
  e().on_tunnel_drops(7, now);
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{warn + "40 datagram(s) on capture port 5002" + full,
                                      warn + "7 datagram(s) on the tunnel socket" + full}));
  EXPECT_EQ(status(), connected + "; kernel dropped 7 datagram(s) on the tunnel socket");

  // Held back for 5 s, each socket on its own; the timers let them out. The
  // broker keeps answering throughout.
  auto tick = [&] {
    advance(500ms);
    broker_pong({});
    e().on_timers(now, wall);
    status();
  };
  for (int i = 0; i < 9; ++i) {
    tick();
    e().on_capture_drops(5002, 3, now);
  }
  EXPECT_TRUE(take_lines().empty());
  tick();
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{warn + "27 datagram(s) on capture port 5002" + full}));
  EXPECT_EQ(status(), connected + "; kernel dropped 27 datagram(s) on capture port 5002");

  // The drops stop: the figure goes 10 s after the last one.
  for (int i = 0; i < 18; ++i) tick();
  EXPECT_EQ(status(), connected + "; kernel dropped 27 datagram(s) on capture port 5002");
  tick();
  EXPECT_EQ(status(), connected);
  EXPECT_TRUE(take_lines().empty());
}

// In the journal, losses, path failures and data-path errors are warnings and
// the per-packet traces debug lines; everything else is information.
// Whatever the paths, the broker link, the lookups and the kernel's drops
// do, in any order: a text that differs from the last one always comes with
// a move of the change counter or at the refresh time the loop was given.
TEST_F(StatusTest, EveryChangeOfTheTextIsSignalled) {
  make(base_config());
  link();
  status();
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    switch (rng() % 8) {
      case 0:
        e().on_capture_drops(static_cast<uint16_t>(5000 + rng() % 2), 1 + rng() % 3, now);
        break;
      case 1:
        e().on_tunnel_drops(1 + rng() % 3, now);
        break;
      case 2:
        lookup_result(std::string(rng() % 2 ? "no such host" : "temporary failure"));
        break;
      default:
        random_path_event(rng);
        break;
    }
    status();
    if (HasFailure()) FAIL() << "step " << step;
  }
}

TEST_F(EdgeTest, LinePriorities) {
  auto c = base_config();
  c.verbose = true;
  c.stats_secs = 30;
  make(c);
  lookup_result(std::string("Name or service not known"));
  io.open_error = EMFILE;
  lookup_result(kBroker);
  io.open_error = 0;
  link();
  const SockAddr peer = v4(198, 51, 100, 3, 4000);
  broker_pong({3}, {{3, peer}});
  capture(5000, {1, 2});
  peer_pong(3, peer);
  io.inject_error = ENOBUFS;
  deliver(packet(proto::kind::kData, 3, ++peer_seq[3], 6001, {1}), peer);
  e().report_capture_error(5000, ENOMEM, now);
  e().on_tunnel_drops(1, now);
  e().on_oversized(5000, 65507, now);
  io.failing = {peer};
  capture(5000, {3});
  broker_pong({});
  run_for(5s);  // the direct path times out; the broker is lost
  io.failing = {kBroker};
  run_for(25s);  // the broker PINGs fail

  using P = util::Priority;
  const std::vector<std::pair<std::string, P>> want = {
      {" resolve 192.0.2.1:40000: ", P::Warning},
      {" cannot open tunnel socket to ", P::Warning},
      {" broker resolved to ", P::Info},
      {" CONNECTED to broker ", P::Info},
      {" peer site 3 ONLINE", P::Info},
      {" peer site 3 public endpoint ", P::Info},
      {" first packet captured on port 5000", P::Info},
      {" cap port 5000 ", P::Debug},
      {" DIRECT path to site 3 UP", P::Info},
      {" inject to ", P::Warning},
      {" first packet injected on port 6001", P::Info},
      {" inj port 6001 ", P::Debug},
      {" recv on port 5000: ", P::Warning},
      {" WARNING: kernel dropped 1 datagram(s) on the tunnel socket", P::Warning},
      {" datagram of 65507 bytes on port 5000 longer than 65477: dropped", P::Warning},
      {" send to 198.51.100.3:4000: ", P::Warning},
      {" ping broker: ", P::Warning},
      {" DIRECT path to site 3 DOWN", P::Warning},
      {" peer site 3 OFFLINE", P::Warning},
      {" LOST broker ", P::Warning},
      {" stats 30s: ", P::Info},
  };
  for (const auto& [text, priority] : want) {
    EXPECT_EQ(sink.priority_of(text), priority) << text;
  }
}

}  // namespace
}  // namespace nimbulink::test
