/*
 * Hands sealed, damaged and foreign datagrams to an edge as if they came from a peer or the
 * broker, then checks what it injects, counts, logs and sends back. The source address decides
 * whether a packet counts as direct or relayed, and its sequence number whether it is a repeat.
 * Tests start from the linked edge that SetUp() leaves; those needing another configuration build
 * a new edge in its place and link it again.
 */
#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class ReceiveTest : public EdgeTest {
 protected:
  // Linking produces tunnel traffic and log lines of its own. Both are cleared here because the
  // tests compare whole lists of lines and expect empty send queues.
  void SetUp() override {
    make(base_config());
    link();
    io.clear();
    take_lines();
  }
  const SockAddr kPeer5 = v4(203, 0, 113, 5, 40005);
};

// The path counters include repeats: the two broker copies raise rx_relay to 2 although both end
// as replay_dup. Only the first arrival is injected, whichever path it took, at the port named in
// the packet.
TEST_F(ReceiveTest, FirstCopyIsInjectedAndTheOthersCountedByPath) {
  auto data = packet(proto::kind::kData, 5, 77, 6001, {'x', 'y'});
  deliver(data, kPeer5);
  deliver(data, kBroker);
  deliver(data, kBroker);
  const auto& s = e().stats();
  EXPECT_EQ(s.rx_direct, 1u);
  EXPECT_EQ(s.rx_relay, 2u);
  EXPECT_EQ(s.injected, 1u);
  EXPECT_EQ(s.replay_dup, 2u);
  ASSERT_EQ(io.inject.size(), 1u);
  EXPECT_EQ(io.inject[0].to, v4(127, 0, 0, 3, 6001));
  EXPECT_EQ(io.inject[0].bytes, (std::vector<uint8_t>{'x', 'y'}));
  EXPECT_EQ(lines(), std::vector<std::string>{" first packet injected on port 6001 (from site 5)"});
}

// Each row uses a different sequence number where it has one, so no row can be dropped as a repeat
// of an earlier one.
TEST_F(ReceiveTest, DropsAreCountedByReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    uint64_t edge::EdgeStats::*counter;  // nullptr: dropped without a counter
  };
  std::vector<uint8_t> foreign(40, 0x11);
  auto wrong_key = packet(proto::kind::kData, 5, 1, 6001, {1}, "another secret of some length");
  // One payload byte makes a sealed packet of 31 bytes, so 30 remain after the cut. That is the
  // size of a sealed packet with an empty payload, so length alone does not give it away; the 29
  // bytes below are one short of that.
  auto cut = packet(proto::kind::kData, 5, 2, 6001, {1});
  cut.pop_back();
  const Case cases[] = {
      {"foreign", foreign, &edge::EdgeStats::bad_auth},
      {"29 bytes", std::vector<uint8_t>(29, 0xA7), &edge::EdgeStats::bad_auth},
      {"wrong key", wrong_key, &edge::EdgeStats::bad_auth},
      {"cut tag", cut, &edge::EdgeStats::bad_auth},
      {"port outside --inject", packet(proto::kind::kData, 5, 3, 6010, {1}),
       &edge::EdgeStats::bad_port},
      {"own site", packet(proto::kind::kData, 1, 4, 6001, {1}), nullptr},
      {"site 0 DATA", packet(proto::kind::kData, 0, 5, 6001, {1}), nullptr},
      {"kind 9", packet(9, 5, 6, 0, {1}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edge::EdgeStats before = e().stats();
    deliver(c.datagram, kPeer5);
    if (c.counter) {
      EXPECT_EQ(e().stats().*c.counter, before.*c.counter + 1);
    }
    // The sum catches a drop booked under the wrong reason as well, and shows that the rows
    // without a counter move neither of the two.
    EXPECT_EQ(e().stats().bad_auth + e().stats().bad_port,
              before.bad_auth + before.bad_port + (c.counter ? 1 : 0));
    EXPECT_EQ(e().stats().replay_dup, before.replay_dup);
  }
  EXPECT_TRUE(io.inject.empty());
  EXPECT_TRUE(lines().empty());
}

// Ten numbers in three copies give 30 received, 10 injected and 20 repeats. The payload byte
// equals the sequence number, so the last loop also proves that the order was kept.
TEST_F(ReceiveTest, DupThreeStreamIsInjectedOnce) {
  for (uint64_t seq = 100; seq < 110; ++seq) {
    auto p = packet(proto::kind::kData, 5, seq, 6000, {static_cast<uint8_t>(seq)});
    for (int copy = 0; copy < 3; ++copy) deliver(p, kBroker);
  }
  EXPECT_EQ(e().stats().rx_relay, 30u);
  EXPECT_EQ(e().stats().injected, 10u);
  EXPECT_EQ(e().stats().replay_dup, 20u);
  ASSERT_EQ(io.inject.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(io.inject[i].bytes[0], 100 + i);
}

// A payload of no bytes is still a message: it must reach the port as an empty datagram, not be
// skipped.
TEST_F(ReceiveTest, EmptyPayloadIsBroadcastAsAnEmptyDatagram) {
  deliver(packet(proto::kind::kData, 5, 1, 6009, {}), kPeer5);
  ASSERT_EQ(io.inject.size(), 1u);
  EXPECT_TRUE(io.inject[0].bytes.empty());
  EXPECT_EQ(io.inject[0].to, v4(127, 0, 0, 3, 6009));
}

// Both sends fail and both are counted, but the second error line is held back by the limit. The
// line about the first packet on the port appears once even though nothing was injected.
TEST_F(ReceiveTest, FailedInjectionIsCountedLimitedAndStillMarksThePort) {
  io.inject_error = EACCES;
  deliver(packet(proto::kind::kData, 5, 1, 6002, {1}), kPeer5);
  deliver(packet(proto::kind::kData, 5, 2, 6002, {1}), kPeer5);
  EXPECT_EQ(e().stats().inj_err, 2u);
  EXPECT_EQ(e().stats().injected, 0u);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                " inject to 127.0.0.3:6002: Permission denied (os error 13) (+0 suppressed)",
                " first packet injected on port 6002 (from site 5)"}));
}

TEST_F(ReceiveTest, MappedSourceEqualsAnIpv4BrokerAddress) {
  util::Ipv6 mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 1;
  deliver(packet(proto::kind::kData, 5, 1, 6000, {1}), SockAddr::v6(mapped, 40000));
  EXPECT_EQ(e().stats().rx_relay, 1u);
  EXPECT_EQ(e().stats().rx_direct, 0u);
}

TEST_F(ReceiveTest, VerboseTracesEachInjection) {
  auto c = base_config();
  c.verbose = true;
  make(c);
  link();
  take_lines();
  deliver(packet(proto::kind::kData, 5, 1, 6000, {1, 2, 3}), kBroker);
  capture(5000, {1, 2});
  EXPECT_EQ(lines(),
            (std::vector<std::string>{" first packet injected on port 6000 (from site 5)",
                                      " inj port 6000 from site 5 via 192.0.2.1:40000 len 3",
                                      " first packet captured on port 5000 from 127.0.0.9:9999",
                                      " cap port 5000 from 127.0.0.9:9999 len 2"}));
}

// Four bytes are too few for the 8-byte timestamp, so no PONG goes out. The number 50 is taken all
// the same, which is why the identical second PING counts as a repeat.
TEST_F(ReceiveTest, ShortPingStillUsesItsSequenceNumber) {
  deliver(packet(proto::kind::kPing, 5, 50, 0, {1, 2, 3, 4}), kPeer5);
  EXPECT_TRUE(io.tunnel.empty());
  EXPECT_EQ(e().stats().replay_dup, 0u);
  deliver(packet(proto::kind::kPing, 5, 50, 0, {1, 2, 3, 4}), kPeer5);
  EXPECT_EQ(e().stats().replay_dup, 1u);
}

// In relay mode a peer's PING gets no answer and neither message creates a peer entry, while the
// broker's PONG still has to connect the edge.
TEST_F(ReceiveTest, RelayModeTakesBrokerPongsButNoPeerControl) {
  auto c = base_config();
  c.mode = Mode::Relay;
  make(c);
  link();
  io.clear();
  deliver(packet(proto::kind::kPing, 9, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}), kPeer5);
  deliver(packet(proto::kind::kPong, 9, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8}), kPeer5);
  EXPECT_TRUE(io.tunnel.empty());
  EXPECT_EQ(e().peers().size(), 0u);
  broker_pong({});
  EXPECT_TRUE(e().connected());
  EXPECT_EQ(e().stats().replay_dup, 0u);
}

}  // namespace
}  // namespace nimbulink::test
