// Option words after the mode name, their accessors, and port ranges.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/range.hpp"
#include "util/result.hpp"

namespace nimbulink::util {

// The decimal grammar of numeric options: optional "+", then digits only, no
// overflow of `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

// The words of a mode's command line: "--name value", "--name=value" and the
// mode's flags. The accessors refuse with the words of the error line.
class Args {
 public:
  static Result<Args> parse(std::span<const std::string> words,
                            std::initializer_list<std::string_view> flags);

  // The first option not in `known`, refused.
  Refusal check_known(std::initializer_list<std::string_view> known) const;
  std::optional<std::string> get(std::string_view name) const;
  Result<std::string> req(std::string_view name) const;
  bool flag(std::string_view name) const;

  // The option as a number of type T, `fallback` when it is not given.
  template <std::unsigned_integral T>
  Result<T> num(std::string_view name, T fallback) const {
    Result<uint64_t> v = num_raw(name, fallback, std::numeric_limits<T>::max());
    if (!v) return v.error();
    return static_cast<T>(*v);
  }

  // Overwrites the value of `name`, if given, and empties it: once the key
  // is loaded, no copy of it stays here.
  void erase_value(std::string_view name);

  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }

 private:
  void set(std::string name, std::string value);
  Result<uint64_t> num_raw(std::string_view name, uint64_t fallback, uint64_t max) const;
  std::unordered_map<std::string, std::string> map_;
};

// --dup as both modes take it: copies per destination, clamped to 1..5.
inline constexpr uint32_t kMaxDup = 5;
Result<uint32_t> dup_option(const Args& args);

// Leading and trailing Unicode White_Space removed (UTF-8 text).
std::string_view trim_white_space(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace nimbulink::util
