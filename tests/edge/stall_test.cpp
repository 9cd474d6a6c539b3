// The edge did not run for a while (a stopped process, a paused machine, a
// starved host): its peers' silence meanwhile was not heard and does not
// count, while a silence it does hear takes paths down as ever.
#include "fixture.hpp"

namespace nimbulink::test {
namespace {

class StallTest : public EdgeTest {
 protected:
  void SetUp() override {
    io.pings.clear();
    make(base_config());
    connect({9});
    peer_ping(9, kPeer9);
    peer_pong(9, kPeer9);
    ASSERT_TRUE(e().peers().find(9)->direct_up());
    take_lines();
  }
  // The peer and the broker answer this tick's PINGs.
  void answer() {
    std::vector<uint8_t> echo(8);
    proto::put_u64(echo.data(), *last_ping_to(kPeer9));
    deliver(packet(proto::kind::kPong, 9, ++peer_seq[9], 0, echo), kPeer9);
    broker_pong({9});
  }
  // When each line containing one of `what` came, counted from `from`.
  std::optional<util::Duration> first(const std::string& what) const {
    for (const auto& [at, line] : said) {
      if (line.find(what) != std::string::npos) return at;
    }
    return std::nullopt;
  }
  // Ticks for `d`, the peer and the broker answering or not; records the lines.
  void live(util::Duration d, bool answering, util::Instant from) {
    const util::Instant until = now + d;
    while (now < until) {
      next_tick();
      if (answering) answer();
      for (const std::string& l : take_lines()) said.emplace_back(now - from, l);
    }
  }

  const SockAddr kPeer9 = v4(203, 0, 113, 9, 40009);
  std::vector<std::pair<util::Duration, std::string>> said;
};

TEST_F(StallTest, SilenceDuringAStallIsNotCounted) {
  struct Case {
    const char* name;
    util::Duration late;  // how much later than asked the edge runs again
    bool answers_after;
    // When the path goes down and the broker is lost, from the wake-up.
    std::optional<util::Duration> down_by, lost_by;
  };
  for (const Case& c : {
           Case{"a stall, then answers", 4s, true, std::nullopt, std::nullopt},
           Case{"a stall, then silence", 4s, false, 1500ms, 3000ms},
           // A loop that merely ran late hears the silence: down on time.
           Case{"late by the slack only", 250ms, false, 1250ms, 2750ms},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    said.clear();
    advance_to(e().next_wake() + c.late);
    const util::Instant woke = now;
    e().on_timers(now, wall);
    if (c.answers_after) answer();
    for (const std::string& l : take_lines()) said.emplace_back(now - woke, l);
    live(5s, c.answers_after, woke);
    EXPECT_EQ(first(" DOWN").has_value(), c.down_by.has_value());
    EXPECT_EQ(first("LOST broker").has_value(), c.lost_by.has_value());
    if (c.down_by && first(" DOWN")) {
      EXPECT_LE(*first(" DOWN"), *c.down_by);
    }
    if (c.lost_by && first("LOST broker")) {
      EXPECT_LE(*first("LOST broker"), *c.lost_by);
    }
    EXPECT_EQ(e().peers().find(9)->direct_up(), c.answers_after);
    EXPECT_EQ(e().connected(), c.answers_after);
  }
}

}  // namespace
}  // namespace nimbulink::test
