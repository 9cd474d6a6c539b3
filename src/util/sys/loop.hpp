// The round both loops run until a stop: wait on the poller, stamp the log,
// serve what is ready.
#pragma once

#include <sys/epoll.h>

#include <cerrno>
#include <cstddef>
#include <span>

#include "util/log.hpp"
#include "util/sys/clock.hpp"
#include "util/sys/poller.hpp"
#include "util/sys/stop.hpp"

namespace nimbulink::util {

// Until SIGTERM or SIGINT: waits at most `wait_ms(now)` for `events`, reads
// the two clocks once, stamps the log with the wall clock, reports a failed
// wait (an interruption is no news) and hands the ready events (none after a
// failure) and the readings to `serve(events, now, wall)`: everything a
// wake-up does takes that one `now`, as does the next wait. Then the process
// ends as a stop ends it.
template <typename WaitMs, typename Serve>
[[noreturn]] void serve_until_stopped(Poller& poller, std::span<epoll_event> events, Log& log,
                                      WaitMs wait_ms, Serve serve) {
  Instant now = mono_now();
  while (!stop_requested()) {
    int n = poller.wait(events, wait_ms(now));
    now = mono_now();
    const uint64_t wall = wall_ns();
    log.stamp(wall);
    if (n < 0) {
      if (-n != EINTR) log.line(cat(" poll: ", err_text(-n)), Priority::Warning);
      n = 0;
    }
    serve(events.first(static_cast<std::size_t>(n)), now, wall);
  }
  exit_stopped();
}

}  // namespace nimbulink::util
