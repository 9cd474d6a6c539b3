// Log sink and clocks for driving the cores in tests without sleeping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::test {

// Records every line and its priority; `messages()` gives them without the
// 13-character timestamp (each then begins with the message's own leading
// space).
class CaptureSink final : public util::LogSink {
 public:
  void write(std::string_view line, util::Priority p) override {
    lines.emplace_back(line);
    priorities.push_back(p);
  }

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
  // The priority of the first line that contains `text`.
  std::optional<util::Priority> priority_of(std::string_view text) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return priorities[i];
    }
    return std::nullopt;
  }
  void clear() {
    lines.clear();
    priorities.clear();
  }

  std::vector<std::string> lines;
  std::vector<util::Priority> priorities;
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
