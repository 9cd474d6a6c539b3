#include "util/sys/stderr.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nimbulink::util {
namespace {

void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void StderrSink::write(std::string_view line) {
  // One write per line, so lines of concurrent writers never interleave; a
  // failed write to standard error has nowhere to be reported.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

void die(std::string_view msg) {
  const std::string line = cat("error: ", msg, '\n');
  write_fully(STDERR_FILENO, line);
  std::fflush(stdout);
  // No exit handlers: a resolver thread may still be running, and nothing
  // needs tidying up before the process goes.
  std::_Exit(2);
}

}  // namespace nimbulink::util
