/*
 * Checks what a broker's PONG does to the edge's peer table: its list of sites decides who is
 * online, its address records set the endpoints. Each test delivers PONGs through the fixture,
 * then reads the peer records and mostly also the printed lines, since a change must be reported
 * once and a repeat not at all. The tests share an edge that is already connected, except the
 * relay one, which needs another mode.
 */
#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class BrokerPongTest : public EdgeTest {
 protected:
  // Drains the lines printed while connecting, so that a test's expectations hold only what its
  // own PONGs caused.
  void SetUp() override {
    make(base_config());
    connect();
    take_lines();
  }
};

// Site 5 is named twice in one PONG yet comes ONLINE once; leaving it out of the next PONG takes
// it offline but keeps its record.
TEST_F(BrokerPongTest, OnlineAndOfflineFollowTheBrokersList) {
  broker_pong({3});
  broker_pong({3, 5, 5});
  broker_pong({3});
  EXPECT_EQ(lines(), (std::vector<std::string>{" peer site 3 ONLINE", " peer site 5 ONLINE",
                                               " peer site 5 OFFLINE (per broker)"}));
  EXPECT_TRUE(e().peers().find(3)->online);
  EXPECT_FALSE(e().peers().find(5)->online);
}

TEST_F(BrokerPongTest, OwnSiteGetsNoRecord) {
  broker_pong({1}, {{1, v4(198, 51, 100, 1, 1)}});  // the own site, listed twice and with a record
  EXPECT_EQ(e().peers().size(), 0u);
  EXPECT_TRUE(lines().empty());
}

// Neither the broker's site 0 nor the own site becomes a peer, listed or with
// a record, and the real peer beside them is unaffected.
TEST_F(BrokerPongTest, SiteZeroAndTheOwnSiteAreNeverPeers) {
  const SockAddr ep = v4(198, 51, 100, 9, 40000);
  struct Case {
    const char* name;
    std::vector<uint8_t> online;
    std::vector<std::pair<uint8_t, SockAddr>> records;
  };
  const std::vector<Case> cases = {
      {"site 0 listed", {0}, {}},
      {"site 0 with a record", {}, {{0, ep}}},
      {"site 0 listed with a record", {0}, {{0, ep}}},
      {"own site listed with a record", {1}, {{1, ep}}},
      {"beside a peer", {0, 4, 1}, {{0, ep}, {4, v4(198, 51, 100, 4, 1)}, {1, ep}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(base_config());
    connect();
    take_lines();
    broker_pong(c.online, c.records);
    // The same PONG again, so that a repeat is checked as well as the first sight of these sites.
    broker_pong(c.online, c.records);
    EXPECT_EQ(e().peers().find(0), nullptr);
    EXPECT_EQ(e().peers().find(1), nullptr);
    // Only the last case has more than one record, and only there does a real peer, site 4,
    // remain.
    const bool peer4 = c.records.size() > 1;
    EXPECT_EQ(e().peers().size(), peer4 ? 1u : 0u);
    // In the punch window the edge punches only towards the real peer.
    wall = wall_at_phase(2000);
    io.clear();
    e().on_timers(now + 500ms, wall);
    for (const auto& sent : io.tunnel) EXPECT_NE(sent.to, ep);
    for (const auto& l : take_lines()) EXPECT_EQ(l.find("site 0"), std::string::npos) << l;
    wall = wall_at_phase(20000);
  }
}

// The payload is the echoed 8-byte stamp, a count byte and the sites. The count claims 200 but
// three bytes follow, so three peers appear, and with nothing left for records none has an
// endpoint.
TEST_F(BrokerPongTest, ListLongerThanThePayloadUsesWhatIsThere) {
  std::vector<uint8_t> pl(9);
  next_tick();
  proto::put_u64(pl.data(), *last_ping_to(kBroker));
  pl[8] = 200;
  pl.insert(pl.end(), {3, 4, 5});
  deliver(packet(proto::kind::kPong, 0, ++broker_seq, 0, pl), kBroker);
  EXPECT_EQ(e().peers().size(), 3u);
  for (uint8_t s : {3, 4, 5}) EXPECT_FALSE(e().peers().find(s)->endpoint);
}

TEST_F(BrokerPongTest, EndpointChangesPrintOnceAndClearThePingSource) {
  const SockAddr a = v4(198, 51, 100, 7, 40000), b = v4(198, 51, 100, 8, 40000);
  broker_pong({7}, {{7, a}});
  peer_ping(7, v4(10, 9, 9, 9, 9));
  broker_pong({7}, {{7, a}});
  EXPECT_TRUE(e().peers().find(7)->ping_src);
  // (Endpoint lines come at most once per 5 s.)
  for (int i = 0; i < 10; ++i) {
    // Ten ticks of 500 ms let those 5 s pass before the endpoint moves to b.
    next_tick();
    broker_pong({7}, {{7, a}});
  }
  broker_pong({7}, {{7, b}});
  EXPECT_EQ(e().peers().find(7)->endpoint, b);
  EXPECT_FALSE(e().peers().find(7)->ping_src);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         " peer site 7 ONLINE",
                         " peer site 7 public endpoint 198.51.100.7:40000 \u2013 hole punching "
                         "(window every 45 s)",
                         " peer site 7 public endpoint 198.51.100.8:40000 \u2013 hole punching "
                         "(window every 45 s)"}));

  // A new endpoint means the peer's NAT moved it: its PING source is stale
  // even while the direct path is up, and the direct address stays pinged.
  peer_pong(7, v4(203, 0, 113, 7, 40000));
  peer_ping(7, b);
  ASSERT_TRUE(e().peers().find(7)->direct_up());
  ASSERT_EQ(e().peers().find(7)->ping_src, b);
  broker_pong({7}, {{7, a}});
  EXPECT_FALSE(e().peers().find(7)->ping_src);
  EXPECT_EQ(e().peers().find(7)->direct, v4(203, 0, 113, 7, 40000));
}

// The broker is reached over IPv4, so site 7's IPv6 record creates no peer, while the IPv4 record
// after it is still read.
TEST_F(BrokerPongTest, RecordsOfTheOtherFamilyAreIgnored) {
  util::Ipv6 v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 7;
  broker_pong({}, {{7, SockAddr::v6(v6, 40000)}, {8, v4(198, 51, 100, 8, 1)}});
  EXPECT_EQ(e().peers().size(), 1u);
  EXPECT_EQ(e().peers().find(8)->endpoint, v4(198, 51, 100, 8, 1));
}

// Starts from the plain fixture because the mode has to be in the configuration before make()
// builds the edge.
class BrokerPongRelayTest : public EdgeTest {};

TEST_F(BrokerPongRelayTest, RelayModeStoresEndpointsSilently) {
  auto c = base_config();
  c.mode = Mode::Relay;
  make(c);
  connect({7}, {{7, v4(198, 51, 100, 7, 40000)}});
  EXPECT_EQ(e().peers().find(7)->endpoint, v4(198, 51, 100, 7, 40000));
  for (const auto& l : lines()) EXPECT_EQ(l.find("public endpoint"), std::string::npos);
}

}  // namespace
}  // namespace nimbulink::test
