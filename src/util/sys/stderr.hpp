// What goes to standard error: the log lines, and the one line of a refusal
// before the process exits. When standard error is the journal's stream, each
// line starts with its sd-daemon priority prefix; otherwise lines go out as
// they are. Where $NIMBULINK_SYSLOG names an identifier, the log lines go to
// the syslog daemon instead (util/sys/syslog.hpp), and a refusal to both.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "util/log.hpp"
#include "util/result.hpp"
#include "util/sys/syslog.hpp"

namespace nimbulink::util {

// True when `journal_stream`, the "DEV:INODE" that systemd puts in
// $JOURNAL_STREAM for a unit whose output goes to the journal, names the file
// open on `fd`. Anything else (unset, malformed, another file) is false.
bool is_journal_stream(const char* journal_stream, int fd);
// The same for standard error and the process's own $JOURNAL_STREAM.
bool stderr_is_journal();

// The syslog target that $NIMBULINK_SYSLOG asks for: none when it is unset
// or empty.
std::optional<SyslogTarget> syslog_from_env();

// Writes each log line to standard error (or `fd`, for tests) in one write.
// Whether it is the journal is decided once, at construction. With a syslog
// target each line goes there, and to standard error only when the daemon
// did not take it.
class StderrSink final : public LogSink {
 public:
  StderrSink();
  StderrSink(int fd, const char* journal_stream, std::optional<SyslogTarget> syslog = {});
  void write(std::string_view line, Priority priority) override;

 private:
  int fd_;
  bool journal_;
  std::optional<SyslogTarget> syslog_;
};

// Writes `text` to standard error, each line with the prefix of `priority`
// when standard error is the journal.
void write_stderr(std::string_view text, Priority priority);

// Writes "error: {msg}\n" to standard error (priority Error in the journal),
// and to the syslog daemon that $NIMBULINK_SYSLOG asks for, and exits with
// status 2.
[[noreturn]] void die(std::string_view msg);

// The value; a refusal is its error line and exit status 2.
template <typename T>
T or_die(Result<T> r) {
  if (!r) die(r.error().message);
  return std::move(*r);
}

}  // namespace nimbulink::util
