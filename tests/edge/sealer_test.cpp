// What the edge sends: each message sealed as its own site with the next
// number, the numbers starting at the wall clock.
#include "edge/sealer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nimbulink::edge {
namespace {

// Shared by the sealer and the checks, so whatever the sealer produces can be opened here with the
// same key.
const proto::Auth kAuth("a shared secret of the test installation");

// The counter starts at the wall clock, or at 1 if that is 0, and is raised before each use. With
// a clock of 0 the DATA, PING and PONG therefore carry 2, 3 and 4.
TEST(Sealer, EveryMessageTakesTheNextNumberFromTheWallClockOn) {
  for (const uint64_t wall : {uint64_t{0}, uint64_t{1'700'000'000'000'000'000}}) {
    SCOPED_TRACE(wall);
    Sealer sealer(kAuth, 4, wall);
    const uint64_t first = (wall == 0 ? 1 : wall) + 1;

    std::vector<uint8_t> buf(100);
    buf[proto::kHeaderLen] = 'x';
    // The caller leaves room for the header in front of the payload and for the tag behind it. The
    // 31 bytes are one of payload and 30 of header and tag.
    const std::span<const uint8_t> data = sealer.data(buf, 5000, 1);
    EXPECT_EQ(data.data(), buf.data());  // sealed where it lies
    ASSERT_EQ(data.size(), 31u);
    const std::optional<proto::PacketHeader> d = sealer.authenticate(data);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, proto::kind::kData);
    EXPECT_EQ(d->site, 4);
    EXPECT_EQ(d->port, 5000);
    EXPECT_EQ(d->seq, first);

    // Copied out before pong() runs, so that the checks on the PING do not depend on its span
    // outlasting the next message.
    const std::vector<uint8_t> ping = [&] {
      const std::span<const uint8_t> p = sealer.ping(proto::Ping{0x1122334455667788u});
      return std::vector<uint8_t>(p.begin(), p.end());
    }();
    const std::span<const uint8_t> pong = sealer.pong(proto::PeerPong{42});
    const std::optional<proto::PacketHeader> pi = kAuth.open(ping);
    const std::optional<proto::PacketHeader> po = kAuth.open(pong);
    ASSERT_TRUE(pi && po);
    EXPECT_EQ(pi->kind, proto::kind::kPing);
    EXPECT_EQ(pi->seq, first + 1);
    EXPECT_EQ(proto::Ping::read(proto::payload_of(ping))->timestamp, 0x1122334455667788u);
    EXPECT_EQ(po->kind, proto::kind::kPong);
    EXPECT_EQ(po->seq, first + 2);
    EXPECT_EQ(po->port, 0);
    EXPECT_EQ(proto::PeerPong::read(proto::payload_of(pong))->echo, 42u);
    // seq() gives the number used last, not the next one.
    EXPECT_EQ(sealer.seq(), first + 2);
  }
}

}  // namespace
}  // namespace nimbulink::edge
