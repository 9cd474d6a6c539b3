// The time a core did not run when it had asked to: a stopped process, a
// paused machine, a starved host. What its peers sent meanwhile waits in the
// socket's queue, or was dropped there; either way the core did not hear
// their silence, so it does not count it against them: liveness stamps from
// before a stall move on by its length, and the time-outs are judged after
// that, once what is queued has been read.
#pragma once

#include <chrono>
#include <optional>

#include "util/time.hpp"

namespace nimbulink::util {

struct Stall {
  Instant from;     // when the core should have run
  Duration length;  // how much later it did
};

class Stalls {
 public:
  // A loop that is merely busy runs its core no later than this.
  static constexpr Duration kSlack = std::chrono::milliseconds(250);

  // The core asks to run again by `due` at the latest.
  void expect(Instant due) { due_ = due; }
  // The core runs at `now`: the stall it comes out of, if it ran later than
  // it asked by more than the slack.
  std::optional<Stall> woke(Instant now) const {
    if (!due_ || now - *due_ <= kSlack) return std::nullopt;
    return Stall{*due_, now - *due_};
  }

 private:
  std::optional<Instant> due_;
};

// A liveness stamp from before `stall`, moved on by its length.
inline void excuse(std::optional<Instant>& stamp, const Stall& stall) {
  if (stamp && *stamp <= stall.from) *stamp += stall.length;
}

}  // namespace nimbulink::util
