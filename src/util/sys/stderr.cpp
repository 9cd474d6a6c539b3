#include "util/sys/stderr.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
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

std::optional<SyslogTarget> syslog_from_env() {
  const char* ident = std::getenv(kSyslogVariable);
  if (ident == nullptr || *ident == '\0') return std::nullopt;
  return SyslogTarget(ident);
}

StderrSink::StderrSink()
    : StderrSink(STDERR_FILENO, std::getenv("JOURNAL_STREAM"), syslog_from_env()) {}

StderrSink::StderrSink(int fd, const char* journal_stream, std::optional<SyslogTarget> syslog)
    : fd_(fd), journal_(is_journal_stream(journal_stream, fd)), syslog_(std::move(syslog)) {}

void StderrSink::write(std::string_view line, Priority priority) {
  if (syslog_ && syslog_->send(line, priority)) return;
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

void die(std::string_view msg) {
  std::string line = "error: ";
  append_escaped(line, msg);
  line.push_back('\n');
  // Whoever started it as a service may read either; the caller of an init
  // script sees standard error.
  if (std::optional<SyslogTarget> syslog = syslog_from_env()) syslog->send(line, Priority::Error);
  write_stderr(line, Priority::Error);
  std::fflush(stdout);
  // No exit handlers: a resolver thread may still be running, and nothing
  // needs tidying up before the process goes.
  std::_Exit(2);
}

}  // namespace nimbulink::util
