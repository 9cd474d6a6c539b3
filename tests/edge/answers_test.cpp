// A PONG counts only as the answer to one of this edge's recent PINGs, from
// the address that PING went to; a broker PONG only from the broker's
// address. Replays, copies sent from a victim's address and answers to an
// earlier process are dropped and counted, without a line.
#include "edge/ping_ledger.hpp"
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
    const uint64_t before = e().refusals()[edge::Refusal::UnansweredPong];
    take_lines();
    deliver(pkt, src);
    return e().refusals()[edge::Refusal::UnansweredPong] == before + 1 && take_lines().empty();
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

// Someone on the path of site 9's traffic, without the key, sends us copies
// of site 9's PINGs to the broker from an address V, and copies of site 9's
// PONGs from V just ahead of the real ones. Each copied PING is answered, one
// PONG for one PING, but V does not become the site's PING source while the
// site's own PINGs keep coming; so V is never pinged, and the copied PONGs
// answer PINGs that went elsewhere: the path stays where it is.
TEST_F(AnswersTest, CopiesOfAPeersPacketsSentElsewhereMoveNothing) {
  const SockAddr v = v4(198, 51, 100, 66, 6666);
  peer_pong(9, kPeer9);
  ASSERT_EQ(e().peers().find(9)->direct, kPeer9);
  std::vector<uint8_t> to_broker(8);
  uint64_t sent_by_v = 0;
  take_lines();
  for (int i = 0; i < 40; ++i) {  // 20 s
    peer_ping(9, kPeer9);         // the site's own, sent to us
    proto::put_u64(to_broker.data(), util::nanos(now - t0()) & ~uint64_t{1023});  // site 0
    const std::vector<uint8_t> copied_ping =
        packet(proto::kind::kPing, 9, ++peer_seq[9], 0, to_broker);
    deliver(copied_ping, v);
    next_tick();
    const std::vector<uint8_t> real = pong_echoing(9, *last_ping_to(kPeer9));
    deliver(real, v);  // the copy, ahead of the real one
    deliver(real, kPeer9);
    broker_pong({9});
    sent_by_v += copied_ping.size() + real.size();
  }
  EXPECT_EQ(e().peers().find(9)->direct, kPeer9);
  EXPECT_EQ(e().peers().find(9)->ping_src, kPeer9);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{}));
  uint64_t sent_to_v = 0;
  for (const FakeIo::Sent& s : io.tunnel) {
    if (s.to == v) sent_to_v += s.bytes.size();
  }
  EXPECT_LE(sent_to_v, sent_by_v);  // the answers to the copied PINGs only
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
  // The current one is taken, once the peer pings again.
  peer_ping(9, kPeer9);
  next_tick();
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

// A key holder who may send from the broker's address forged 990 broker
// PONGs echoing one PING, each with another online list, and wrote a quarter
// of a million lines. An echo counts once: for the broker's PONGs and for a
// peer's, from any of the addresses pinged.
TEST_F(AnswersTest, AnEchoCountsOnce) {
  const SockAddr other = v4(203, 0, 113, 10, 40010);
  peer_ping(9, kPeer9);
  next_tick();
  const uint64_t to_broker = *last_ping_to(kBroker), to_peer = *last_ping_to(kPeer9);
  take_lines();
  for (int i = 0; i < 990; ++i) {
    deliver(broker_pong_packet(i % 2 ? std::vector<uint8_t>{3, 9} : std::vector<uint8_t>{},
                               {{9, v4(198, 51, 100, 1, static_cast<uint16_t>(1 + i))}}, to_broker),
            kBroker);
    deliver(pong_echoing(9, to_peer), i % 2 ? kPeer9 : other);
  }
  EXPECT_EQ(e().stats().rtt_count, 2u);  // the first PONG's, and one of these
  // From `other`, never pinged, no PONG of the peer's counts at all.
  EXPECT_EQ(e().refusals()[edge::Refusal::UnansweredPong], 2u * 990 - 2);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              " peer site 9 OFFLINE (per broker)",
                              " peer site 9 public endpoint 198.51.100.1:1 \u2013 hole punching "
                              "(window every 45 s)",
                              " DIRECT path to site 9 UP via 203.0.113.9:40009 (rtt 0.0 ms)"}));
}

// A key holder who answers every PING can move a path and an endpoint at
// every tick: three lines each at once, then one per 5 s with the moves held
// back merged into it, and once the moves stop, one that tells where they
// ended.
TEST_F(AnswersTest, FloodsOfPathAndEndpointLinesAreBounded) {
  const SockAddr other = v4(203, 0, 113, 10, 40010);
  const SockAddr a = v4(198, 51, 100, 1, 1), b = v4(198, 51, 100, 2, 2);
  take_lines();
  for (int i = 0; i < 40; ++i) {  // 20 s
    const SockAddr& to = i % 2 ? kPeer9 : other;
    peer_ping(9, to);
    next_tick();
    deliver(pong_echoing(9, *last_ping_to(to)), to);
    broker_pong({9}, {{9, i % 2 ? a : b}});
  }
  for (int i = 0; i < 12; ++i) {  // 6 s of answers that change nothing
    peer_ping(9, kPeer9);
    next_tick();
    deliver(pong_echoing(9, *last_ping_to(kPeer9)), kPeer9);
    broker_pong({9}, {{9, a}});
  }
  std::vector<std::string> path, endpoint;
  for (const std::string& l : take_lines()) {
    if (l.find("DIRECT path") != std::string::npos) path.push_back(l);
    if (l.find("public endpoint") != std::string::npos) endpoint.push_back(l);
  }
  EXPECT_EQ(path.size(), 7u);
  EXPECT_EQ(endpoint.size(), 7u);
  EXPECT_EQ(path.back().rfind(" DIRECT path to site 9 UP via 203.0.113.9:40009 (rtt 0.0 ms) (+", 0),
            0u)
      << path.back();
  EXPECT_EQ(endpoint.back().rfind(" peer site 9 public endpoint 198.51.100.1:1 ", 0), 0u)
      << endpoint.back();
  EXPECT_EQ(e().peers().find(9)->direct, kPeer9);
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
  util::Ipv6 link_local{0xfe, 0x80};
  link_local[15] = 9;
  const SockAddr broker4 = v4(192, 0, 2, 1, 40000), broker6 = SockAddr::v6(doc6, 40000);
  const SockAddr loop_broker = v4(127, 0, 0, 1, 40000);
  // This host is 192.168.1.10; it captures 5000-5009 and its tunnel socket
  // has port 40500.
  const SockAddr own = v4(192, 168, 1, 10, 0);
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
      {SockAddr::v6(link_local, 40009), broker6, false},
      // The edge's own sockets: its punches would come back to it.
      {v4(192, 168, 1, 10, 5003), broker4, false},
      {v4(192, 168, 1, 10, 40500), broker4, false},
      {v4(192, 168, 1, 10, 40009), broker4, true},  // another program's port
      {v4(198, 51, 100, 9, 5003), broker4, true},   // another host's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::to_string(c.endpoint) + " with the broker at " + util::to_string(c.broker));
    FakeIo io;
    io.own_addresses = {own};
    io.tunnel_port = 40500;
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

// The record behind the checks: each PING's stamp names its site and its
// place among the site's addresses; an answer counts once, from there, in the
// 64 ticks and the time that the ledger keeps; a site's fourth address takes
// the place of the one pinged longest ago.
TEST(PingLedger, AnAnswerCountsOnceFromWhereThePingWent) {
  const SockAddr a = v4(203, 0, 113, 1, 1), b = v4(203, 0, 113, 2, 2), c = v4(203, 0, 113, 3, 3),
                 d = v4(203, 0, 113, 4, 4), broker = v4(192, 0, 2, 1, 40000);
  util::Instant now = t0();
  edge::PingLedger ledger(now, 0, 100s);
  ledger.tick(now);
  const uint64_t to_a = ledger.stamp(9, a), to_b = ledger.stamp(9, b);
  const uint64_t to_broker = ledger.stamp(0, broker);
  EXPECT_EQ(ledger.stamp(9, a), to_a);  // a burst to one address shares its stamp
  EXPECT_EQ(proto::Ping::site_of(to_a), 9);
  EXPECT_EQ(proto::Ping::site_of(to_broker), 0);
  EXPECT_NE(to_a, to_b);
  now += 12ms;
  EXPECT_FALSE(ledger.answer(9, b, to_a, now));  // from another of the site's addresses
  EXPECT_FALSE(ledger.answer(3, a, to_a, now));  // claimed by another site
  EXPECT_FALSE(ledger.answer(0, broker, to_a, now));
  EXPECT_EQ(ledger.answer(9, a, to_a, now), 12000u);
  EXPECT_FALSE(ledger.answer(9, a, to_a, now));  // once
  EXPECT_EQ(ledger.answer(0, broker, to_broker, now), 12000u);

  // c joins a and b; then d takes the place of b, pinged longest ago.
  now += 500ms;
  ledger.tick(now);
  ledger.stamp(9, a);
  const uint64_t to_c = ledger.stamp(9, c);
  now += 500ms;
  ledger.tick(now);
  const uint64_t to_d = ledger.stamp(9, d);
  EXPECT_FALSE(ledger.answer(9, b, to_b, now));
  EXPECT_TRUE(ledger.answer(9, c, to_c, now));
  EXPECT_TRUE(ledger.answer(9, d, to_d, now));

  // 64 ticks back is the reach.
  for (int i = 0; i < 62; ++i) {
    now += 500ms;
    ledger.tick(now);
    ledger.stamp(9, a);
  }
  const uint64_t old_a = proto::Ping::stamp(to_c, 9, proto::Ping::slot_of(to_a));
  EXPECT_TRUE(ledger.answer(9, a, old_a, now));  // 63 ticks ago, the oldest kept
  now += 500ms;
  ledger.tick(now);
  EXPECT_FALSE(ledger.answer(9, c, to_c, now));
}

}  // namespace
}  // namespace nimbulink::test
