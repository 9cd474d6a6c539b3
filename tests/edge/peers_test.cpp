/*
 * Checks that asking for a site creates its entry once, finds it again later, and keeps iteration
 * in ascending site order despite insertion as 9, 3, 7.
 */
#include <gtest/gtest.h>

#include "edge/peers.hpp"

namespace nimbulink::edge {
namespace {

TEST(Peers, KeptSortedAndFoundAgain) {
  Peers peers;
  peers.peer(9).rtt_us = 9;
  peers.peer(3);
  Peer* seven = &peers.peer(7);
  std::vector<uint8_t> order;
  for (const Peer& p : peers) order.push_back(p.site);
  EXPECT_EQ(order, (std::vector<uint8_t>{3, 7, 9}));
  EXPECT_EQ(&peers.peer(7), seven);
  EXPECT_EQ(peers.peer(9).rtt_us, 9u);
  EXPECT_EQ(peers.size(), 3u);
}

}  // namespace
}  // namespace nimbulink::edge
