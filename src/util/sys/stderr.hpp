// What goes to standard error: the log lines, and the one line of a refusal
// before the process exits.
#pragma once

#include <string_view>
#include <utility>

#include "util/log.hpp"
#include "util/result.hpp"

namespace nimbulink::util {

// Writes each log line to standard error in one write.
class StderrSink final : public LogSink {
 public:
  void write(std::string_view line) override;
};

// Writes "error: {msg}\n" to standard error and exits with status 2.
[[noreturn]] void die(std::string_view msg);

// The value; a refusal is its error line and exit status 2.
template <typename T>
T or_die(Result<T> r) {
  if (!r) die(r.error().message);
  return std::move(*r);
}

}  // namespace nimbulink::util
