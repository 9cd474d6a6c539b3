// The edge's data paths allocate nothing once it runs: capture, seal and send;
// receive, screen and inject; ticks with PINGs; broker PONGs that change nothing.
#include "edge/fixture.hpp"
#include "support/alloc_counter.hpp"

namespace nimbulink::test {
namespace {

class EdgeAllocTest : public EdgeTest {};

TEST_F(EdgeAllocTest, SteadyTrafficAllocatesNothing) {
  auto c = base_config();
  c.dup = 2;
  make(c);
  const SockAddr ep3 = v4(198, 51, 100, 3, 40003), direct3 = v4(203, 0, 113, 3, 40003);
  connect({3, 5}, {{3, ep3}});
  peer_pong(3, direct3);
  io.record = false;
  io.pings.reserve(io.pings.size() + 1000);

  // Everything the measured loop delivers is built before it.
  constexpr int kRounds = 2000;
  std::vector<std::vector<uint8_t>> from3, from5, pongs, keepalives;
  // Site 3's DATA and keep-alive PONGs share its sequence counter, in delivery order.
  uint64_t seq3 = 100;
  for (int i = 0; i < kRounds; ++i) {
    from3.push_back(
        packet(proto::kind::kData, 3, seq3++, 6000 + i % 10, std::vector<uint8_t>(512, 1)));
    from5.push_back(
        packet(proto::kind::kData, 5, 100 + i, 6000 + i % 10, std::vector<uint8_t>(64, 2)));
    if (i % 100 == 0) {
      pongs.push_back(broker_pong_packet({3, 5}, {{3, ep3}}, 0));
      keepalives.push_back(packet(proto::kind::kPong, 3, seq3++, 0, std::vector<uint8_t>(8, 0)));
    }
  }
  std::vector<uint8_t> datagram(1400, 7);
  const SockAddr src = v4(127, 0, 0, 9, 9999);
  // The first packet of each port prints a line once; get those out of the way.
  std::vector<uint8_t> buf(proto::kRecvBufLen);
  const std::span<uint8_t> room = proto::capture_room(buf);
  for (uint16_t port = 5000; port < 5010; ++port) {
    std::copy(datagram.begin(), datagram.end(), room.begin());
    e().on_captured(port, buf, datagram.size(), src, now);
  }
  deliver(packet(proto::kind::kData, 3, 50, 6000, {}), direct3);
  for (int p = 0; p < 10; ++p)
    deliver(packet(proto::kind::kData, 5, 60 + p, 6000 + p, {}), kBroker);
  take_lines();
  uint64_t sends = io.tunnel_sends, injects = io.inject_sends;
  // A PONG made to echo the last PING to `to`, sealed again in place.
  const proto::Auth auth(kSecret);
  auto answer = [&](std::vector<uint8_t>& pong, const SockAddr& to) -> std::vector<uint8_t>& {
    proto::put_u64(pong.data() + proto::kHeaderLen, *last_ping_to(to));
    auth.seal(pong, proto::kind::kPong, pong[proto::kOffSite],
              proto::get_u64(&pong[proto::kOffSeq]), 0, pong.size() - proto::kOverhead);
    return pong;
  };

  AllocationScope scope;
  for (int i = 0; i < kRounds; ++i) {
    std::copy(datagram.begin(), datagram.end(), room.begin());
    e().on_captured(static_cast<uint16_t>(5000 + i % 10), buf, datagram.size(), src, now);
    deliver(from3[i], direct3);
    deliver(from5[i], kBroker);
    deliver(from5[i], kBroker);  // a duplicate
    if (i % 100 == 0) {          // a tick, and the answers to its PINGs
      advance(500ms);
      e().on_timers(now, wall);
      advance(1ms);
      deliver(answer(pongs[i / 100], kBroker), kBroker);
      deliver(answer(keepalives[i / 100], direct3), direct3);
    }
  }
  EXPECT_EQ(scope.count(), 0u);

  // Per datagram: two copies direct to site 3 and two to the broker for site 5;
  // per tick: the broker PING and site 3's keep-alive.
  EXPECT_EQ(io.tunnel_sends - sends, 4u * kRounds + 2u * (kRounds / 100));
  EXPECT_EQ(io.inject_sends - injects, 2u * kRounds);
  EXPECT_EQ(e().stats().replay_dup, static_cast<uint64_t>(kRounds));
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace nimbulink::test
