// The broker's per-datagram paths allocate nothing once its sites are known.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "broker/broker.hpp"
#include "proto/auth.hpp"
#include "proto/wire.hpp"
#include "support/alloc_counter.hpp"
#include "support/capture_log.hpp"

namespace nimbulink::broker {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kWall = 1'700'000'000'000'000'000ull;

// Counts sends without keeping them; sends to `fail_to` fail.
class CountingSender final : public util::Sender {
 public:
  int send(std::span<const uint8_t> data, const util::SendAddr& to) override {
    if (to.addr == fail_to) return ENETUNREACH;
    ++sent;
    bytes += data.size();
    return 0;
  }
  uint64_t sent = 0;
  uint64_t bytes = 0;
  util::SockAddr fail_to;
};

TEST(BrokerAlloc, CounterSeesEveryForm) {
  const uint64_t before = test::allocations();
  const test::AllocationScope scope;
  // Direct calls: a new-expression whose result is unused may be elided.
  ::operator delete(::operator new(16));
  ::operator delete[](::operator new[](16));
  ::operator delete (::operator new (64, std::align_val_t{64}), std::align_val_t{64});
  std::vector<uint64_t> v;
  v.reserve(100);
  const uint64_t global = test::allocations() - before;
  const uint64_t here = scope.count();
  EXPECT_EQ(global, 4u);
  EXPECT_EQ(here, 4u);
}

TEST(BrokerAlloc, RelayAndPongAllocateNothing) {
  const proto::Auth auth("allocation test secret, long enough");
  test::CaptureSink sink;
  util::Log log(sink, &test::fixed_wall);
  CountingSender sender;
  const util::Instant t0 = test::t0();
  Broker core(auth, Config{2, 60, false}, sender, log, t0, kWall);

  const util::SockAddr addrs[] = {
      util::SockAddr::v4({192, 0, 2, 1}, 1001),
      util::SockAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1002),
      util::SockAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 3}, 1003),
      util::SockAddr::v4({192, 0, 2, 4}, 1004),
  };
  uint64_t seq = kWall;
  auto seal = [&](uint8_t site, uint8_t kind, std::size_t n) {
    Bytes p(n + proto::kOverhead, static_cast<uint8_t>(site * 3));
    auth.seal(p, kind, site, ++seq, 5000, n);
    return p;
  };
  auto feed = [&](const Bytes& p, const util::SockAddr& src, util::Instant now) {
    core.on_datagram(p, src, now, kWall);
  };

  // Set-up: four sites online, and one failed send so that the socket-error
  // limiter holds back the failures of the measured part.
  for (uint8_t s = 1; s <= 4; ++s) feed(seal(s, proto::kind::kPing, 8), addrs[s - 1], t0);
  sender.fail_to = addrs[3];
  feed(seal(1, proto::kind::kData, 10), addrs[0], t0 + 500ms);
  const Bytes foreign(64, 0x41);  // and one rejected packet, for the other limiter
  feed(foreign, addrs[0], t0 + 500ms);
  ASSERT_EQ(core.online().size(), 4u);

  // Every packet is sealed before counting starts.
  constexpr int kRounds = 3000;
  std::vector<Bytes> packets;
  std::vector<uint8_t> from;
  for (int i = 0; i < kRounds; ++i) {
    const uint8_t s = static_cast<uint8_t>(1 + i % 3);
    const bool ping = i % 5 == 0;
    packets.push_back(ping ? seal(s, proto::kind::kPing, 8 + i % 4)
                           : seal(s, proto::kind::kData, static_cast<std::size_t>(i % 1400)));
    from.push_back(s);
    if (i % 7 == 0) {  // a duplicate, dropped by the replay window
      packets.push_back(packets.back());
      from.push_back(s);
    }
  }
  const std::size_t lines_before = sink.lines.size();
  const uint64_t replay_before = core.replay_drops();

  const uint64_t before = test::allocations();
  util::Instant now = t0 + 1s;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i % 50 == 0) {
      core.after_drain(now);
      core.report_recv_error(ENOMEM, now);  // held back by the limiter
      feed(foreign, addrs[1], now);
    }
    feed(packets[i], addrs[from[i] - 1], now);
    now += 1us;
  }
  core.after_drain(now);
  const uint64_t allocated = test::allocations() - before;

  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(sink.lines.size(), lines_before);
  EXPECT_GT(core.replay_drops(), replay_before);
  EXPECT_GT(core.send_errors(), 1000u);
  EXPECT_GT(sender.sent, 10000u);
}

}  // namespace
}  // namespace nimbulink::broker
