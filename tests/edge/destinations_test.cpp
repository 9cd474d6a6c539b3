// Where the copies of a captured datagram go, and when that list is built
// again.
#include "edge/destinations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace nimbulink::edge {
namespace {

using util::SockAddr;

const SockAddr kDirect3 = SockAddr::v4({203, 0, 113, 3}, 4003);
const SockAddr kDirect7 = SockAddr::v4({203, 0, 113, 7}, 4007);
const SockAddr kBroker = SockAddr::v4({192, 0, 2, 1}, 40000);
const SockAddr kBroker2 = SockAddr::v4({192, 0, 2, 2}, 40000);

// The addresses, each checked to be ready in the system's form.
std::vector<SockAddr> addrs(const Destinations::List& list) {
  std::vector<SockAddr> out;
  for (const util::SendAddr& a : list.addrs) {
    EXPECT_EQ(SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&a.sys), a.sys_len),
              a.addr);
    out.push_back(a.addr);
  }
  return out;
}

// Direct addresses first (ascending site), then the broker when the mode or
// an online peer without a direct path asks for it.
TEST(Destinations, DirectPathsFirstThenTheBrokerWhenNeeded) {
  struct Case {
    const char* name;
    Mode mode;
    bool peer3_direct;
    bool peer7_online;
    bool peer7_direct;
    std::vector<SockAddr> expect;
    std::size_t direct;
  };
  const Case cases[] = {
      {"p2p, a direct path and an online peer without one",
       Mode::P2p,
       true,
       true,
       false,
       {kDirect3, kBroker},
       1},
      {"p2p, every online peer direct", Mode::P2p, true, true, true, {kDirect3, kDirect7}, 2},
      {"p2p, an offline peer needs no relay", Mode::P2p, true, false, false, {kDirect3}, 1},
      {"p2p, no direct path", Mode::P2p, false, false, false, {kBroker}, 0},
      {"both, the broker always", Mode::Both, true, true, true, {kDirect3, kDirect7, kBroker}, 2},
      {"relay ignores direct paths", Mode::Relay, true, true, true, {kBroker}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    Peer& p7 = peers.peer(7);
    p7.online = c.peer7_online;
    if (c.peer7_direct) p7.direct = kDirect7;
    Peer& p3 = peers.peer(3);
    p3.online = true;
    if (c.peer3_direct) p3.direct = kDirect3;

    Destinations dests(c.mode);
    const Destinations::List list = dests.of(peers, kBroker, {});
    EXPECT_EQ(addrs(list), c.expect);
    EXPECT_EQ(list.direct, c.direct);
  }
}

// A key holder pointed 20 direct paths at one address, and with --dup 5 each
// captured datagram went there 100 times: an address gets one set of copies.
TEST(Destinations, AnAddressIsListedOnce) {
  Peers peers;
  for (uint8_t s = 2; s < 22; ++s) {
    Peer& p = peers.peer(s);
    p.online = true;
    p.direct = s % 2 ? kDirect3 : kBroker;
  }
  Destinations dests(Mode::Both);
  const Destinations::List list = dests.of(peers, kBroker, {});
  EXPECT_EQ(addrs(list), (std::vector<SockAddr>{kBroker, kDirect3}));
  EXPECT_EQ(list.direct, 2u);
}

TEST(Destinations, NoPeersMeanTheBrokerOrNothing) {
  Peers peers;
  Destinations dests(Mode::P2p);
  EXPECT_EQ(addrs(dests.of(peers, kBroker, {})), std::vector<SockAddr>{kBroker});
  EXPECT_TRUE(addrs(dests.of(peers, std::nullopt, {0, 1})).empty());
}

// Kept between datagrams, and built again as soon as what it was built from
// moves: the version of the paths, or of the broker's address.
TEST(Destinations, BuiltAgainWhenThePathsOrTheBrokerMove) {
  Peers peers;
  Peer& p3 = peers.peer(3);
  p3.online = true;
  p3.direct = kDirect3;
  Destinations dests(Mode::P2p);
  EXPECT_EQ(addrs(dests.of(peers, kBroker, {1, 0})), std::vector<SockAddr>{kDirect3});

  peers.peer(7).online = true;  // and the paths' owner moves their version
  EXPECT_EQ(addrs(dests.of(peers, kBroker, {2, 0})), (std::vector<SockAddr>{kDirect3, kBroker}));
  EXPECT_EQ(addrs(dests.of(peers, kBroker2, {2, 1})), (std::vector<SockAddr>{kDirect3, kBroker2}));
}

}  // namespace
}  // namespace nimbulink::edge
