#include "edge/loop/ready.hpp"

#include <utility>

namespace nimbulink::edge {

ReadySet::ReadySet(std::size_t tokens) : in_round_(tokens), in_next_(tokens) {
  round_.reserve(tokens);
  next_.reserve(tokens);
}

void ReadySet::start_round() {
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
