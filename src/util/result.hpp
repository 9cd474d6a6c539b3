// Refusals as values: a parser returns what it read or why it refused, and
// start-up turns the first refusal into its one "error: ..." line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nimbulink::util {

// Why something was refused, in the words of the error line.
struct Error {
  std::string message;
};

// A check that passed, or why it did not.
using Refusal = std::optional<Error>;

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: a value converts implicitly
  Result(Error e) : v_(std::move(e)) {}      // NOLINT: as does a refusal

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace nimbulink::util
