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

namespace nimbulink::util {

// The decimal grammar of numeric options: optional "+", then digits only, no
// overflow of `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

class Args {
 public:
  // Dies with the parser's messages on malformed words.
  static Args parse(std::span<const std::string> words,
                    std::initializer_list<std::string_view> flags);

  void check_known(std::initializer_list<std::string_view> known) const;
  std::optional<std::string> get(std::string_view name) const;
  std::string req(std::string_view name) const;
  bool flag(std::string_view name) const;

  template <std::unsigned_integral T>
  T num(std::string_view name, T fallback) const {
    return static_cast<T>(num_raw(name, fallback, std::numeric_limits<T>::max()));
  }

  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }

 private:
  uint64_t num_raw(std::string_view name, uint64_t fallback, uint64_t max) const;
  std::unordered_map<std::string, std::string> map_;
};

// An inclusive port range, 1 <= lo <= hi, shown as "{lo}-{hi}".
struct Range {
  uint16_t lo = 0;
  uint16_t hi = 0;

  // Dies with "bad port range {text}".
  static Range parse(std::string_view text);
  // The same check without dying.
  static std::optional<Range> try_parse(std::string_view text);

  bool contains(uint16_t port) const { return lo <= port && port <= hi; }
  std::size_t count() const { return static_cast<std::size_t>(hi) - lo + 1; }
  std::string to_string() const;

  friend bool operator==(const Range&, const Range&) = default;
};

// Leading and trailing Unicode White_Space removed (UTF-8 text).
std::string_view trim_white_space(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace nimbulink::util
