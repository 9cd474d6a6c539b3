#include "util/log.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nimbulink::util {

namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may or
// may not live in `buf`), the XSI one fills `buf` and returns 0 or an error.
[[maybe_unused]] std::string strerror_text(char* text, const char*) {
  return text;
}
[[maybe_unused]] std::string strerror_text(int rc, const char* buf) {
  return rc == 0 ? std::string(buf) : std::string("Unknown error");
}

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

DieHook die_hook = nullptr;

std::string_view prefix_of(Priority p) {
  switch (p) {
    case Priority::Error:
      return "<3>";
    case Priority::Warning:
      return "<4>";
    case Priority::Info:
      return "<6>";
    case Priority::Debug:
      return "<7>";
  }
  return "<6>";
}

// A decimal number at the start of `text`, which it then leaves.
bool take_number(std::string_view& text, uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  std::string_view text = journal_stream;
  uint64_t dev = 0;
  uint64_t ino = 0;
  if (!take_number(text, dev) || text.empty() || text[0] != ':') return false;
  text.remove_prefix(1);
  if (!take_number(text, ino) || !text.empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

bool stderr_is_journal() {
  return is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
}

void write_stderr(std::string_view text, Priority priority) {
  if (!stderr_is_journal()) {
    write_fully(STDERR_FILENO, text);
    return;
  }
  // The journal reads a prefix at the start of each line only.
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix_of(priority));
    out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  write_fully(STDERR_FILENO, out);
}

std::string ts(uint64_t wall) {
  uint64_t s = wall / 1000000000ull;
  uint64_t ms = (wall % 1000000000ull) / 1000000ull;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03uZ", static_cast<unsigned>((s / 3600) % 24),
                static_cast<unsigned>((s / 60) % 60), static_cast<unsigned>(s % 60),
                static_cast<unsigned>(ms));
  return buf;
}

std::string ts() {
  return ts(wall_ns());
}

void die(std::string_view msg) {
  std::string line = cat("error: ", msg, '\n');
  if (die_hook != nullptr) die_hook(line);
  write_stderr(line, Priority::Error);
  std::fflush(stdout);
  // No exit handlers: a resolver thread may still be running, and nothing
  // needs tidying up before the process goes.
  std::_Exit(2);
}

void set_die_hook(DieHook hook) {
  die_hook = hook;
}

std::string err_text(int errnum) {
  char buf[256];
  buf[0] = '\0';
  std::string text = strerror_text(strerror_r(errnum, buf, sizeof buf), buf);
  return cat(text, " (os error ", errnum, ')');
}

StderrSink::StderrSink() : StderrSink(STDERR_FILENO, std::getenv("JOURNAL_STREAM")) {}

StderrSink::StderrSink(int fd, const char* journal_stream)
    : fd_(fd), journal_(is_journal_stream(journal_stream, fd)) {}

void StderrSink::write(std::string_view line, Priority priority) {
  // One write per line, so lines of concurrent writers never interleave; a
  // failed write to standard error has nowhere to be reported.
  if (!journal_) {
    [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
    return;
  }
  const std::string_view prefix = prefix_of(priority);
  const iovec parts[2] = {{const_cast<char*>(prefix.data()), prefix.size()},
                          {const_cast<char*>(line.data()), line.size()}};
  [[maybe_unused]] ssize_t n = ::writev(fd_, parts, 2);
}

void Log::line(std::string_view message, Priority priority) {
  std::string text = ts(wall_);
  text.reserve(text.size() + message.size() + 1);
  text.append(message);
  text.push_back('\n');
  sink_->write(text, priority);
}

std::optional<uint64_t> LogLimiter::occur(Instant now) {
  if (last_ && whole_seconds(*last_, now) <= 4) {
    ++held_;
    return std::nullopt;
  }
  uint64_t held = held_;
  held_ = 0;
  last_ = now;
  return held;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace nimbulink::util
