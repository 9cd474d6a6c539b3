// The loop's schedule: how long it waits, which capture sockets an iteration
// serves, and how much one drain may take. Kept apart from the sockets so that
// the schedule can be driven without them.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/time.hpp"

namespace nimbulink::edge {

// How long the poller may wait: until the next tick, but while a lookup runs
// at most kLookupPoll, so that its end is taken soon. A tunnel backlog is
// served at once. Deferred capture sockets wait for at most a millisecond: a
// flooded one is reported again at once anyway, and one that keeps failing is
// not retried in a busy loop.
inline constexpr util::Duration kLookupPoll = std::chrono::milliseconds(20);
int wait_ms(util::Instant now, util::Instant next_tick, bool lookup_running, bool tunnel_backlog,
            bool deferred);

// A drain reads until the socket would block (a short batch says so too). A
// flood is cut after kMaxBatchesPerDrain batches, or after kMaxDrainErrors
// receive errors, so that the other sockets and the tick are served on time: a
// tick held back for longer than the direct time-out would take healthy direct
// paths down. A socket cut short is served again in the next iteration.
inline constexpr std::size_t kMaxBatchesPerDrain = 64;
inline constexpr uint32_t kMaxDrainErrors = 32;
// A round of capture sockets ends once it has read this many batches (some
// 4,000 datagrams, a few milliseconds), and the timers run.
inline constexpr std::size_t kMaxBatchesPerRound = 4 * kMaxBatchesPerDrain;

// A capture socket's receive errors are reported (the edge limits the lines),
// but for interruptions.
inline bool worth_reporting(int err) {
  return err != EINTR;
}

// The capture sockets one iteration serves: those whose drain the last
// iteration cut short, then those the poller reported, each once. A socket
// both deferred and reported is still drained once; served twice, each drain
// cut short would defer it again and the copies would multiply until the same
// sockets took the whole iteration and the tick starved.
class ReadySet {
 public:
  // Tokens 0..tokens-1; others are ignored. Allocates here only.
  explicit ReadySet(std::size_t tokens);

  // Starts an iteration with the sockets deferred by the last one.
  void start_round();
  // A socket the poller reported.
  void add(uint32_t token);
  // This iteration's sockets, in order.
  std::span<const uint32_t> round() const { return round_; }
  // Serves the socket again in the next iteration.
  void defer(uint32_t token);
  bool has_deferred() const { return !next_.empty(); }

 private:
  std::vector<uint32_t> round_;
  std::vector<uint32_t> next_;
  std::vector<uint8_t> in_round_;
  std::vector<uint8_t> in_next_;
};

// Drains each socket of the round once: `drain(token)` returns true when it
// was cut short, and the socket is then deferred. When `over()` turns true
// between two drains (the round has read its share) the round stops so that
// the timers run on time; the sockets not yet served are deferred.
template <typename Drain, typename Over>
void serve_round(ReadySet& ready, Drain drain, Over over) {
  const std::span<const uint32_t> round = ready.round();
  for (std::size_t i = 0; i < round.size(); ++i) {
    if (i > 0 && over()) {
      for (std::size_t j = i; j < round.size(); ++j) ready.defer(round[j]);
      return;
    }
    if (drain(round[i])) ready.defer(round[i]);
  }
}

}  // namespace nimbulink::edge
