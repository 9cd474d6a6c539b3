/*
 * Computes the poll time-out and keeps two token lists, one for this iteration and one for the
 * next, each with flags that keep out duplicates.
 */
#include "edge/loop/ready.hpp"

#include <algorithm>
#include <utility>

namespace nimbulink::edge {

int wait_ms(util::Instant now, util::Instant next_tick, bool lookup_running, bool tunnel_backlog,
            bool deferred) {
  if (tunnel_backlog) return 0;
  util::Duration left = next_tick - now;
  if (lookup_running) left = std::min(left, kLookupPoll);
  const int timeout = util::ceil_ms(left);
  return deferred ? std::min(timeout, 1) : timeout;
}

ReadySet::ReadySet(std::size_t tokens) : in_round_(tokens), in_next_(tokens) {
  round_.reserve(tokens);
  next_.reserve(tokens);
}

void ReadySet::start_round() {
  // Clears only the flags of the finished round; after the swaps that list and its flags serve as
  // the empty next set.
  for (uint32_t t : round_) in_round_[t] = 0;
  round_.clear();
  std::swap(round_, next_);
  std::swap(in_round_, in_next_);
}

void ReadySet::add(uint32_t token) {
  if (token >= in_round_.size() || in_round_[token]) return;
  in_round_[token] = 1;
  round_.push_back(token);
}

void ReadySet::defer(uint32_t token) {
  if (token >= in_next_.size() || in_next_[token]) return;
  in_next_[token] = 1;
  next_.push_back(token);
}

}  // namespace nimbulink::edge
