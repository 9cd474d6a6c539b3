// Paths that carry traffic while the tunnel socket drops: a missing PONG
// proves nothing then, and authenticated packets from a path's own address
// keep it alive. Outside such drops, or from anywhere else, only PONGs do.
#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class KeepAliveTest : public EdgeTest {
 protected:
  // Connected, site 3 direct via kPeer: the peer's and the broker's PONGs
  // answer one tick, 20 ms after it. The PINGs of an earlier case's edge
  // answer nothing here.
  void start() {
    io.pings.clear();
    make(base_config());
    connect({3});
    advance(500ms);
    e().on_timers(now, wall);
    peer_pong(3, kPeer, 20ms);
    broker_pong({3});
    ASSERT_TRUE(e().peers().find(3)->direct_up());
    take_lines();
  }

  // What the peer and the broker send for `d` in steps of 100 ms while the
  // edge's PONGs never arrive: a DATA and a PING from `from` each step, the
  // broker's relayed DATA of site 3, and the kernel's drops if `dropping`.
  // The ticks run as the loop runs them. The time of each line is kept.
  void flood(util::Duration d, const SockAddr& from, bool dropping,
             std::string_view secret = kSecret) {
    for (util::Duration t{}; t < d; t += 100ms) {
      advance(100ms);
      if (dropping) e().on_tunnel_drops(50, now);
      deliver(packet(proto::kind::kData, 3, ++peer_seq[3], 6001, {1}, secret), from);
      deliver(packet(proto::kind::kPing, 3, ++peer_seq[3], 0, std::vector<uint8_t>(8), secret),
              from);
      deliver(packet(proto::kind::kData, 3, ++peer_seq[3], 6001, {2}, secret), kBroker);
      e().on_timers(now, wall);
      for (const std::string& l : take_lines()) {
        if (l.find("kernel dropped") == std::string::npos) at.emplace_back(now - t0(), l);
      }
    }
  }
  bool saw(std::string_view text) const {
    return std::any_of(at.begin(), at.end(),
                       [&](const auto& a) { return a.second.find(text) != std::string::npos; });
  }
  // When the first line containing `text` came, counted from the start.
  std::optional<util::Duration> when(std::string_view text) const {
    for (const auto& [t, l] : at) {
      if (l.find(text) != std::string::npos) return t - started_at;
    }
    return std::nullopt;
  }

  const SockAddr kPeer = v4(198, 51, 100, 3, 4000);
  std::vector<std::pair<util::Duration, std::string>> at;
  util::Duration started_at{};
};

// An edge paused and flooded: its socket overran, and the PONGs went with
// everything else. The peer's and the broker's packets keep both up; the
// round trip is still the last PONG's. Once the drops have stopped for
// dead-ms, the silence counts again.
TEST_F(KeepAliveTest, DropsOnTheTunnelSocketKeepTheTalkingPathsUp) {
  start();
  flood(20s, kPeer, true);
  EXPECT_FALSE(saw("DOWN")) << at.front().second;
  EXPECT_FALSE(saw("LOST"));
  EXPECT_TRUE(e().connected());
  EXPECT_EQ(e().peers().find(3)->rtt_us, 20000u);

  started_at = now - t0();
  flood(6s, kPeer, false);
  // The last drop's dead-ms, then the usual time-outs.
  EXPECT_EQ(when("DIRECT path to site 3 DOWN (no pong for 1500 ms)"), 3000ms + 1500ms);
  EXPECT_EQ(when("LOST broker (no pong for 3000 ms)"), 3000ms + 3000ms);
}

// In `both` mode nearly all of what the broker relays repeats what came
// directly. While the socket drops, such copies still prove the paths they
// came by, the broker's and the peer's; each datagram is injected once.
TEST_F(KeepAliveTest, CopiesFromThePathsOwnAddressesKeepThemUpWhileDropping) {
  start();
  const uint64_t injected = io.inject_sends;
  const std::vector<uint8_t> data = packet(proto::kind::kData, 3, ++peer_seq[3], 6001, {7});
  deliver(data, kPeer);
  for (int i = 0; i < 200; ++i) {  // 20 s
    advance(100ms);
    e().on_tunnel_drops(50, now);
    deliver(data, kBroker);
    deliver(data, kPeer);
    e().on_timers(now, wall);
    for (const std::string& l : take_lines()) {
      if (l.find("kernel dropped") == std::string::npos) at.emplace_back(now - t0(), l);
    }
  }
  EXPECT_FALSE(saw("DOWN"));
  EXPECT_FALSE(saw("LOST"));
  EXPECT_EQ(io.inject_sends, injected + 1);
  EXPECT_EQ(e().stats().replay_dup, 400u);
}

// Without drops, or from another address, or with another key, or with the
// last drop more than dead-ms ago: the PONGs' time-outs hold as they are.
// A path broken one way (the peer's packets arrive, ours do not) goes DOWN
// 1.5 s after its last PONG, the broker 3 s after its last.
TEST_F(KeepAliveTest, NothingElseKeepsAPathUp) {
  struct Case {
    const char* name;
    SockAddr from;
    bool dropping;
    std::string_view secret;
    bool old_drop;
    std::optional<util::Duration> lost;  // the broker's DATA keeps it while dropping
  };
  const SockAddr elsewhere = v4(198, 51, 100, 3, 4001);
  const std::string_view other_key = "another installation's secret";
  const std::vector<Case> cases = {
      {"no drops", kPeer, false, kSecret, false, 3000ms},
      {"another address", elsewhere, true, kSecret, false, std::nullopt},
      {"another key", kPeer, true, other_key, false, 3000ms},
      {"drops long ago", kPeer, false, kSecret, true, 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at.clear();
    start();
    if (c.old_drop) {
      e().on_tunnel_drops(5, now - 3100ms);
      take_lines();
    }
    started_at = now - t0();
    flood(4s, c.from, c.dropping, c.secret);
    EXPECT_EQ(when("DIRECT path to site 3 DOWN (no pong for 1500 ms)"), 1500ms);
    EXPECT_EQ(when("LOST broker (no pong for 3000 ms)"), c.lost);
  }
}

// The broker's relayed DATA keeps the link only while the socket drops.
TEST_F(KeepAliveTest, BrokerGoesLostOnTimeWithoutDrops) {
  start();
  started_at = now - t0();
  flood(4s, kPeer, false);
  EXPECT_EQ(when("LOST broker (no pong for 3000 ms)"), 3000ms);
}

}  // namespace
}  // namespace nimbulink::test
