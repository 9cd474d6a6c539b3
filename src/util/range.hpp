// An inclusive port range, as the cores keep the capture and inject ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbulink::util {

// An inclusive port range, 1 <= lo <= hi, shown as "{lo}-{hi}".
struct Range {
  uint16_t lo = 0;
  uint16_t hi = 0;

  static std::optional<Range> parse(std::string_view text);

  bool contains(uint16_t port) const { return lo <= port && port <= hi; }
  std::size_t count() const { return static_cast<std::size_t>(hi) - lo + 1; }
  std::string to_string() const;

  friend bool operator==(const Range&, const Range&) = default;
};

}  // namespace nimbulink::util
