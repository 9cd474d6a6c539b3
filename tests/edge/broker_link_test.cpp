#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class BrokerLinkTest : public EdgeTest {};

TEST_F(BrokerLinkTest, ResolvedAddressOpensTheTunnelAndPingsInTheSameIteration) {
  make(base_config());
  EXPECT_EQ(io.lookups, 1);
  EXPECT_TRUE(io.lookup_running);
  // While the lookup runs the loop wakes at least every 20 ms.
  e().on_timers(now, wall);
  EXPECT_EQ(wait_ms(), 20);

  advance(100ms);
  lookup_result(kBroker);
  EXPECT_FALSE(io.lookup_running);  // no other lookup started
  EXPECT_EQ(io.opened, std::vector<SockAddr>{kBroker});
  EXPECT_EQ(e().next_tick(), now);
  EXPECT_EQ(wait_ms(), 0);
  e().on_timers(now, wall);
  ASSERT_EQ(io.tunnel.size(), 1u);
  const auto& ping = io.tunnel[0];
  EXPECT_EQ(ping.to, kBroker);
  ASSERT_EQ(ping.bytes.size(), 38u);
  auto h = proto::Auth(kSecret).open(ping.bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, proto::kind::kPing);
  EXPECT_EQ(h->site, 1);
  EXPECT_EQ(h->port, 0);
  // ns since start, the low bits naming the broker as the destination
  EXPECT_EQ(proto::get_u64(ping.bytes.data() + 14), proto::Ping::stamp(100'000'000u, 0, 0));
  EXPECT_EQ(lines(), std::vector<std::string>{" broker resolved to 192.0.2.1:40000"});
  EXPECT_EQ(wait_ms(), 500);
}

TEST_F(BrokerLinkTest, NormalTtlComesFromTheSocketWithAFloorOf16) {
  struct Case {
    std::optional<int> socket_ttl;
    int expect;
  };
  for (Case c : {Case{64, 64}, Case{128, 128}, Case{8, 16}, Case{std::nullopt, 64}}) {
    io.socket_ttl = c.socket_ttl;
    make(base_config());
    link();
    EXPECT_EQ(e().normal_ttl(), c.expect);
  }
}

TEST_F(BrokerLinkTest, FirstPongPrintsConnectedWithTheRoundTrip) {
  make(base_config());
  link();
  advance(400us);
  broker_pong({});
  broker_pong_after({}, 1ms);  // a later answer adds its round trip, without a line
  EXPECT_EQ(lines(),
            (std::vector<std::string>{" broker resolved to 192.0.2.1:40000",
                                      " CONNECTED to broker 192.0.2.1:40000 (rtt 0.4 ms)"}));
  EXPECT_EQ(e().stats().rtt_count, 2u);
  EXPECT_EQ(e().stats().rtt_min_us, 400u);
}

TEST_F(BrokerLinkTest, SilentBrokerIsLostAfterDeadAfterAndLookedUpAgain) {
  make(base_config());
  connect({3});
  take_lines();
  int lookups = io.lookups;
  // Ticks every 500 ms; the PONG was at t=0, so 2.5 s is still fine.
  for (int i = 0; i < 5; ++i) {
    advance(500ms);
    e().on_timers(now, wall);
  }
  EXPECT_TRUE(e().connected());
  EXPECT_EQ(io.lookups, lookups);
  advance(500ms);
  e().on_timers(now, wall);
  EXPECT_FALSE(e().connected());
  EXPECT_FALSE(e().peers().find(3)->online);
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{" LOST broker (no pong for 3000 ms) \u2013 will reconnect"});
  EXPECT_EQ(io.lookups, lookups + 1);

  // The new lookup replaces the tunnel socket (no direct path is up) and pings at once.
  io.clear();
  lookup_result(kBroker);
  EXPECT_EQ(io.opened.size(), 2u);
  EXPECT_TRUE(take_lines().empty());  // same address: no "resolved" line
  e().on_timers(now, wall);
  EXPECT_EQ(io.kinds(), std::vector<uint8_t>{proto::kind::kPing});

  // Still silent: the next lookup waits until dead_after after the last one.
  for (int i = 0; i < 5; ++i) {
    advance(500ms);
    e().on_timers(now, wall);
  }
  EXPECT_EQ(io.lookups, lookups + 1);
  advance(500ms);
  e().on_timers(now, wall);
  EXPECT_EQ(io.lookups, lookups + 2);
  EXPECT_TRUE(take_lines().empty());  // lost only once
}

TEST_F(BrokerLinkTest, LossWithDirectPathsKeepsThemAndTheTunnel) {
  auto c = base_config();
  c.dead_after = 500ms;  // the smallest value: the clamp's floor
  c.direct_timeout = 60s;
  make(c);
  connect({3, 7});
  for (uint8_t s : {3, 7}) peer_ping(s, v4(203, 0, 113, s, 4000));
  next_tick();
  broker_pong({3, 7});
  for (uint8_t s : {3, 7}) peer_pong(s, v4(203, 0, 113, s, 4000));
  take_lines();
  advance(500ms);
  e().on_timers(now, wall);
  EXPECT_EQ(take_lines(), std::vector<std::string>{
                              " LOST broker (no pong for 500 ms) \u2013 direct path(s) to [3, 7] "
                              "keep running"});
  // DATA still goes directly.
  io.clear();
  capture(5000, {1});
  EXPECT_EQ(e().stats().tx_direct, 2u);
  take_lines();

  // A lookup with a new address keeps the socket and says so.
  SockAddr moved = v4(192, 0, 2, 2, 40000);
  lookup_result(moved);
  EXPECT_EQ(io.opened.size(), 1u);
  EXPECT_EQ(e().broker_addr(), moved);
  EXPECT_EQ(take_lines(), std::vector<std::string>{" broker resolved to 192.0.2.2:40000"});
}

// A lookup started while the broker was silent can end after it answered
// again; replacing the socket then would move the edge's source port for
// nothing (the broker reports an address change, peers lose the endpoint).
TEST_F(BrokerLinkTest, LookupEndingAfterReconnectKeepsTheSocketUnlessTheAddressMoved) {
  util::Ipv6 v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  struct Case {
    SockAddr result;
    std::size_t opened;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {kBroker, 1, {}},
      {v4(192, 0, 2, 1, 40001), 2, {" broker resolved to 192.0.2.1:40001"}},
      {v4(192, 0, 2, 7, 40000), 2, {" broker resolved to 192.0.2.7:40000"}},
      {SockAddr::v6(v6, 40000), 2, {" broker resolved to [2001:db8::1]:40000"}},
  };
  for (const Case& c : cases) {
    io = FakeIo{};
    make(base_config());
    connect();
    for (int i = 0; i < 6; ++i) {
      advance(500ms);
      e().on_timers(now, wall);
    }
    ASSERT_FALSE(e().connected());
    ASSERT_TRUE(io.lookup_running);
    broker_pong({});  // back before the lookup ends
    take_lines();
    lookup_result(c.result);
    EXPECT_EQ(io.opened.size(), c.opened) << util::to_string(c.result);
    EXPECT_EQ(take_lines(), c.lines) << util::to_string(c.result);
    EXPECT_EQ(e().broker_addr(), c.result);
  }
}

TEST_F(BrokerLinkTest, LookupErrorsAreReportedAndRetriedAtTheNextTick) {
  make(base_config());
  lookup_result(std::string("failed to lookup address information: Name or service not known"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         " resolve 192.0.2.1:40000: failed to lookup address information: Name or "
                         "service not known"});
  e().on_timers(now, wall);
  EXPECT_EQ(io.lookups, 2);
  EXPECT_TRUE(io.tunnel.empty());

  // A vanished lookup thread ends the lookup silently: the loop drops it.
  io.lookup_running = false;
  advance(500ms);
  e().on_timers(now, wall);
  EXPECT_EQ(io.lookups, 3);
}

TEST_F(BrokerLinkTest, UnopenableSocketKeepsTheOldLink) {
  make(base_config());
  link();
  take_lines();
  io.open_error = EMFILE;
  lookup_result(v4(192, 0, 2, 9, 1));
  EXPECT_EQ(e().broker_addr(), kBroker);
  EXPECT_TRUE(e().has_tunnel());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         " cannot open tunnel socket to 192.0.2.9:1: Too many open files (os error "
                         "24)"});
}

TEST_F(BrokerLinkTest, FailedPingCountsAndSharesTheSendLimiter) {
  make(base_config());
  link();
  capture(5000, {1});
  io.failing.push_back(kBroker);
  take_lines();
  capture(5000, {1});  // the DATA send fails first and is printed
  advance(2s);
  e().on_timers(now, wall);  // the PING fails inside the same 5 s
  EXPECT_EQ(e().stats().tx_err, 2u);
  EXPECT_EQ(lines().size(), 1u);
  advance(3s);
  e().on_timers(now, wall);
  EXPECT_EQ(lines().back(), " ping broker: Network is unreachable (os error " +
                                std::to_string(ENETUNREACH) + ") (+1 suppressed)");
}

}  // namespace
}  // namespace nimbulink::test
