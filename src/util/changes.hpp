// The signal that what a status text shows has changed, so that the loop
// rebuilds the text only then. A part keeps each fact the text shows in a
// Shown, whose only way to change is `set`, which moves the part's Changes:
// no write of a fact can forget to move it. Facts that are the part's lines
// (a WARNING's figure) move it where the line is written.
#pragma once

#include <cstdint>
#include <utility>

namespace nimbulink::util {

class Changes {
 public:
  void mark() { ++count_; }
  // Moves with every mark; the loop compares it with the count it last saw.
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// A value the status shows: read freely, written through `set`, which marks
// `changes` when the new value differs from the old.
template <typename T>
class Shown {
 public:
  explicit Shown(Changes& changes, T value = T{}) : changes_(&changes), value_(std::move(value)) {}

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(const T& value) {
    if (value == value_) return;
    value_ = value;
    changes_->mark();
  }

 private:
  Changes* changes_;
  T value_;
};

}  // namespace nimbulink::util
