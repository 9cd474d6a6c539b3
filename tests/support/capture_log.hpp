// Log sink and clocks for driving the cores in tests without sleeping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::test {

// Records every line; `messages()` gives them without the 13-character
// timestamp (each then begins with the message's own leading space).
class CaptureSink final : public util::LogSink {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string m = l.size() > 13 ? l.substr(13) : l;
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
  // How many lines contain `text`.
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  void clear() { lines.clear(); }

  std::vector<std::string> lines;
};

// A wall clock fixed at noon UTC for log timestamps.
inline uint64_t fixed_wall() {
  return 12ull * 3600 * 1000000000ull;
}

// A monotonic origin for tests: any time point works, none is read from the system.
inline util::Instant t0() {
  return util::Instant{} + std::chrono::hours(1000);
}

}  // namespace nimbulink::test
