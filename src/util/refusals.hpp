// What a core refuses for reasons that its statistics line has no field of
// its own for: a counter per reason, shown beside the statistics line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace nimbulink::util {

// `Reason` is an enum whose last value is kCount; `names` holds a name per
// reason.
template <typename Reason>
class Refusals {
 public:
  static constexpr std::size_t kReasons = static_cast<std::size_t>(Reason::kCount);
  using Names = std::array<std::string_view, kReasons>;

  explicit Refusals(const Names& names) : names_(&names) {}

  void add(Reason r) { ++counts_[static_cast<std::size_t>(r)]; }
  uint64_t operator[](Reason r) const { return counts_[static_cast<std::size_t>(r)]; }

  // " dropped in {secs}s: {reason}={n} ..." for the reasons not 0, then all
  // start anew; nothing when none was refused.
  std::optional<std::string> take_line(uint64_t secs) {
    std::string line;
    for (std::size_t i = 0; i < kReasons; ++i) {
      if (counts_[i] == 0) continue;
      line += cat(line.empty() ? cat(" dropped in ", secs, "s:") : std::string(), " ", (*names_)[i],
                  "=", counts_[i]);
    }
    counts_ = {};
    if (line.empty()) return std::nullopt;
    return line;
  }

 private:
  const Names* names_;
  std::array<uint64_t, kReasons> counts_{};
};

}  // namespace nimbulink::util
