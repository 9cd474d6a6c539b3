// A PONG counts only as the answer to one of this edge's recent PINGs, from
// the address that PING went to; a broker PONG only from the broker's
// address. Replays, copies sent from a victim's address and answers to an
// earlier process are dropped and counted, without a line.
#include "edge/sent_pings.hpp"
#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class AnswersTest : public EdgeTest {
 protected:
  void SetUp() override {
    make(base_config());
    connect({9});
    take_lines();
  }
  std::vector<uint8_t> pong_echoing(uint8_t site, uint64_t echo) {
    std::vector<uint8_t> pl(8);
    proto::put_u64(pl.data(), echo);
    return packet(proto::kind::kPong, site, ++peer_seq[site], 0, pl);
  }
  // Whether `pkt` from `src` was dropped as no answer of ours: counted, and
  // no line.
  bool dropped(const std::vector<uint8_t>& pkt, const SockAddr& src) {
    const uint64_t before = e().stats().replay_dup;
    take_lines();
    deliver(pkt, src);
    return e().stats().replay_dup == before + 1 && take_lines().empty();
  }

  const SockAddr kPeer9 = v4(203, 0, 113, 9, 40009);
  const SockAddr kVictim = v4(127, 0, 0, 9, 7000);
};

// The PONG of a previous process, replayed from a victim's address after the
// edge restarted: the path must not come up, nor go to the victim.
TEST_F(AnswersTest, PeerPongOfAnEarlierProcessDoesNotBringThePathUp) {
  peer_ping(9, kPeer9);
  next_tick();
  const std::vector<uint8_t> recorded = pong_echoing(9, *last_ping_to(kPeer9));

  auto c = base_config();
  c.ping_epoch = 0x1234'5678'9abcull << 16;  // the new process's own
  advance(1s);
  io.pings.clear();
  make(c);
  connect({9});
  peer_ping(9, kVictim);  // the victim is even a PING source of the site
  next_tick();
  take_lines();
  EXPECT_TRUE(dropped(recorded, kVictim));
  EXPECT_TRUE(dropped(recorded, kPeer9));
  EXPECT_FALSE(e().peers().find(9)->direct_up());
}

// Within one process: a copy of the peer's real answer, raced in from a
// victim's address, is dropped before the replay window, so the real one
// still counts.
TEST_F(AnswersTest, CopyFromAnotherAddressNeitherMovesThePathNorBurnsTheAnswer) {
  peer_ping(9, kPeer9);
  next_tick();
  const std::vector<uint8_t> real = pong_echoing(9, *last_ping_to(kPeer9));
  EXPECT_TRUE(dropped(real, kVictim));
  EXPECT_FALSE(e().peers().find(9)->direct_up());
  deliver(real, kPeer9);
  ASSERT_TRUE(e().peers().find(9)->direct_up());
  EXPECT_EQ(e().peers().find(9)->direct, kPeer9);

  // Nor does a later copy move the path once it is up.
  next_tick();
  EXPECT_TRUE(dropped(pong_echoing(9, *last_ping_to(kPeer9)), kVictim));
  EXPECT_EQ(e().peers().find(9)->direct, kPeer9);
}

TEST_F(AnswersTest, EchoMustBeARecentPingToThatAddressOfThatSite) {
  const SockAddr peer3 = v4(203, 0, 113, 3, 40003);
  broker_pong({3, 9});
  peer_ping(9, kPeer9);
  peer_ping(3, peer3);
  next_tick();
  const uint64_t sent = *last_ping_to(kPeer9);
  struct Case {
    const char* name;
    uint8_t site;
    uint64_t echo;
    SockAddr from;
  };
  const std::vector<Case> cases = {
      {"never sent", 9, sent + 1, kPeer9},
      {"from the future", 9, sent + util::nanos(1s), kPeer9},
      {"sent to another site's address", 9, sent, peer3},
      {"claimed by another site", 3, sent, kPeer9},
      {"zero", 9, 0, kPeer9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(dropped(pong_echoing(c.site, c.echo), c.from));
    EXPECT_FALSE(e().peers().find(c.site)->direct_up());
  }
  // Older than the longest time-out (3 s): of no use any more.
  const std::vector<uint8_t> late = pong_echoing(9, sent);
  for (int i = 0; i < 7; ++i) {
    next_tick();
    broker_pong({3, 9});
  }
  EXPECT_TRUE(dropped(late, kPeer9));
  // The current one is taken.
  peer_pong(9, kPeer9);
  EXPECT_TRUE(e().peers().find(9)->direct_up());
}

// One forged or replayed broker PONG from any address used to set the online
// list and the endpoints.
TEST_F(AnswersTest, BrokerPongCountsOnlyFromTheBrokerAsAnAnswer) {
  next_tick();
  const std::vector<uint8_t> real = broker_pong_packet({3, 9}, {{3, v4(198, 51, 100, 3, 1)}});
  EXPECT_TRUE(dropped(real, kVictim));
  EXPECT_FALSE(e().peers().find(3));
  deliver(real, kBroker);
  EXPECT_TRUE(e().peers().find(3)->online);

  // An answer to a PING that was never sent, or sent long ago.
  const uint64_t sent = *last_ping_to(kBroker);
  EXPECT_TRUE(dropped(broker_pong_packet({}, {}, sent + 7), kBroker));
  advance(3500ms);
  EXPECT_TRUE(dropped(broker_pong_packet({}, {}, sent), kBroker));
  EXPECT_TRUE(e().peers().find(3)->online);
}

TEST_F(AnswersTest, BrokerPongOfAnEarlierProcessDoesNotConnect) {
  next_tick();
  const std::vector<uint8_t> recorded = broker_pong_packet({9}, {{9, kVictim}});
  auto c = base_config();
  c.ping_epoch = uint64_t{77} << 40;
  io.pings.clear();
  make(c);
  link();
  EXPECT_TRUE(dropped(recorded, kBroker));
  EXPECT_FALSE(e().connected());
  EXPECT_EQ(e().peers().size(), 0u);
}

// The "DIRECT ... UP" and "public endpoint" lines follow from one packet
// each: a flood of them prints three per peer, then the rest wait, and 5 s
// after the first one line of each tells the state that the flood left,
// with the number merged into it.
TEST_F(AnswersTest, FloodsOfPathAndEndpointLinesAreBounded) {
  const SockAddr other = v4(203, 0, 113, 10, 40010);
  const SockAddr a = v4(198, 51, 100, 1, 1), b = v4(198, 51, 100, 2, 2);
  const util::Instant start = now;
  peer_pong(9, kPeer9);  // the path's first UP line
  broker_pong({9}, {{9, a}});
  peer_ping(9, other);  // both addresses are pinged from now on
  next_tick();
  EXPECT_EQ(take_lines().size(), 2u);
  const uint64_t tick = *last_ping_to(kPeer9);
  for (int i = 0; i < 500; ++i) {  // 2 s of flood
    advance(4ms);
    deliver(pong_echoing(9, tick), i % 2 ? kPeer9 : other);
    deliver(broker_pong_packet({9}, {{9, i % 2 ? a : b}}, tick), kBroker);
  }
  EXPECT_EQ(e().peers().find(9)->direct, kPeer9);  // the moves themselves are made
  EXPECT_EQ(e().peers().find(9)->endpoint, a);
  const auto up = [](const char* via, const char* rtt) {
    return util::cat(" DIRECT path to site 9 UP via ", via, " (rtt ", rtt, " ms)");
  };
  const auto endpoint = [](const char* e) {
    return util::cat(" peer site 9 public endpoint ", e,
                     " \u2013 hole punching (window every 45 s)");
  };
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{up("203.0.113.10:40010", "4.0"), endpoint("198.51.100.2:2"),
                                      up("203.0.113.9:40009", "8.0"), endpoint("198.51.100.1:1")}));
  // Nothing changes any more: 5 s after the first lines, one of each tells the
  // state, with what was held back.
  while (now - start < 6s) {
    next_tick();
    peer_pong(9, kPeer9);
    broker_pong({9}, {{9, a}});
  }
  EXPECT_EQ(take_lines(), (std::vector<std::string>{up("203.0.113.9:40009", "0.0") + " (+497 more)",
                                                    endpoint("198.51.100.1:1") + " (+497 more)"}));
  EXPECT_EQ(e().next_wake(), e().next_tick());
}

// A broker PONG naming endpoints that no peer can have would have the edge
// ping them for good.
TEST(EndpointRecords, ImpossibleEndpointsAreIgnored) {
  util::Ipv6 multicast{0xff, 0x02};
  multicast[15] = 1;
  util::Ipv6 loop6{};
  loop6[15] = 1;
  util::Ipv6 doc6{0x20, 0x01, 0x0d, 0xb8};
  doc6[15] = 9;
  util::Ipv6 mapped_loop{};
  mapped_loop[10] = mapped_loop[11] = 0xff;
  mapped_loop[12] = 127;
  mapped_loop[15] = 1;
  const SockAddr broker4 = v4(192, 0, 2, 1, 40000), broker6 = SockAddr::v6(doc6, 40000);
  const SockAddr loop_broker = v4(127, 0, 0, 1, 40000);
  struct Case {
    SockAddr endpoint;
    SockAddr broker;
    bool taken;
  };
  const std::vector<Case> cases = {
      {v4(198, 51, 100, 9, 40009), broker4, true},
      {v4(0, 0, 0, 0, 40009), broker4, false},
      {v4(0, 1, 2, 3, 40009), broker4, false},
      {v4(224, 0, 0, 251, 5353), broker4, false},
      {v4(239, 255, 255, 250, 1900), broker4, false},
      {v4(255, 255, 255, 255, 40009), broker4, false},
      {v4(198, 51, 100, 9, 0), broker4, false},
      {v4(127, 0, 0, 9, 7000), broker4, false},
      {v4(127, 0, 0, 9, 7000), loop_broker, true},  // tests on one host
      {SockAddr::v6(doc6, 40009), broker6, true},
      {SockAddr::v6(util::Ipv6{}, 40009), broker6, false},
      {SockAddr::v6(multicast, 40009), broker6, false},
      {SockAddr::v6(loop6, 40009), broker6, false},
      {SockAddr::v6(mapped_loop, 40009), broker6, false},
      {SockAddr::v6(doc6, 0), broker6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::to_string(c.endpoint) + " with the broker at " + util::to_string(c.broker));
    FakeIo io;
    CaptureSink sink;
    util::Log log{sink, &fixed_wall};
    auto cfg = base_config();
    cfg.broker = util::to_string(c.broker);
    edge::Edge e(cfg, proto::Auth(kSecret), {5000}, io, log, t0(), wall_at_phase(2000));
    io.lookup_running = false;
    e.on_lookup_result(c.broker, t0());
    e.on_timers(t0(), wall_at_phase(2000));
    std::vector<uint8_t> pl(proto::kMaxBrokerPong - proto::kOverhead);
    const std::vector<uint8_t> online = {1, 9};
    proto::BrokerPongWriter pong(pl, io.pings.back().second, online);
    pong.add_record(9, c.endpoint);
    pl.resize(pong.size());
    std::vector<uint8_t> pkt(pl.size() + proto::kOverhead);
    std::copy(pl.begin(), pl.end(), pkt.begin() + proto::kHeaderLen);
    proto::Auth(kSecret).seal(pkt, proto::kind::kPong, 0, 1, 0, pl.size());
    e.on_tunnel_datagram(pkt, c.broker, t0(), wall_at_phase(2000));
    ASSERT_TRUE(e.connected());
    EXPECT_EQ(e.peers().find(9)->endpoint.has_value(), c.taken);
    // In the punch window: PINGs go only to endpoints that were taken.
    io.clear();
    e.on_timers(t0() + 2s, wall_at_phase(4000));
    const bool pinged = std::any_of(io.tunnel.begin(), io.tunnel.end(),
                                    [&](const FakeIo::Sent& s) { return s.to == c.endpoint; });
    EXPECT_EQ(pinged, c.taken);
  }
}

// The record behind the checks: 64 ticks back, per address, and a peer's
// fourth address takes over the record pinged longest ago.
TEST(SentPings, TicksAddressesAndTheirReach) {
  edge::PingTicks ticks;
  for (uint64_t t = 1; t <= 100; ++t) EXPECT_EQ(ticks.add(t * 1000), t);
  EXPECT_EQ(ticks.find(100 * 1000), 100u);
  EXPECT_EQ(ticks.find(37 * 1000), 37u);
  EXPECT_FALSE(ticks.find(36 * 1000));  // 64 back is the reach
  EXPECT_FALSE(ticks.find(50 * 1000 + 1));

  const SockAddr a = v4(203, 0, 113, 1, 1), b = v4(203, 0, 113, 2, 2), c = v4(203, 0, 113, 3, 3),
                 d = v4(203, 0, 113, 4, 4);
  edge::PingsTo one;
  one.sent(a, 10);
  one.sent(a, 12);
  EXPECT_TRUE(one.sent_to(a, 10));
  EXPECT_FALSE(one.sent_to(a, 11));
  EXPECT_FALSE(one.sent_to(b, 12));
  one.sent(a, 12 + 63);
  EXPECT_TRUE(one.sent_to(a, 12));
  EXPECT_FALSE(one.sent_to(a, 10));
  one.sent(b, 80);  // another address starts anew
  EXPECT_FALSE(one.sent_to(a, 75));
  EXPECT_TRUE(one.sent_to(b, 80));

  edge::PeerPings peer;
  peer.sent(a, 1);
  peer.sent(b, 2);
  peer.sent(c, 3);
  peer.sent(a, 4);
  peer.sent(d, 5);  // takes b's record
  EXPECT_TRUE(peer.sent_to(a, 1));
  EXPECT_TRUE(peer.sent_to(a, 4));
  EXPECT_FALSE(peer.sent_to(b, 2));
  EXPECT_TRUE(peer.sent_to(c, 3));
  EXPECT_TRUE(peer.sent_to(d, 5));
}

}  // namespace
}  // namespace nimbulink::test
