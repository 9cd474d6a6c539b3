// The edge's replay windows: one per sending site (0: the broker), shared by
// every path a packet may take, so only the first copy gets through.
#pragma once

#include <array>
#include <cstdint>

#include "proto/replay.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class ReplayWindows {
 public:
  // Whether `seq` from `site` is new; `wall` is the receiver's wall clock.
  bool accept(uint8_t site, uint64_t seq, util::Instant now, uint64_t wall) {
    return proto::accepted(windows_[site].check(seq, now, util::wall_ns_at_least_1(wall)));
  }

 private:
  std::array<proto::Replay, 256> windows_{};
};

}  // namespace nimbulink::edge
