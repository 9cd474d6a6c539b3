// Running the real binary in tests: spawn a child with its own arguments and
// environment, read what it writes, wait for lines on standard error with a
// time-out, kill it, and collect how it ended. A child is never left behind:
// the destructor kills and reaps it.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbulink::test {

using Millis = std::chrono::milliseconds;

// What to start. The environment is the test's own, minus `unset_env`, plus
// `set_env` (which replaces variables of the same name); `clear_env` starts
// from an empty environment instead.
struct Command {
  std::string path;
  std::vector<std::string> args;  // argv[1..]; any bytes, no NUL
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  bool clear_env = false;
  // Sets JOURNAL_STREAM to the device and inode of the standard-error pipe,
  // as systemd names the journal's stream to a unit that logs there.
  bool stderr_is_journal = false;
};

// The command for the built nimbulink binary with these arguments.
Command nimbulink(std::vector<std::string> args);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit; `code` is valid
  int code = -1;
  int signal = 0;          // killed by this signal (0 if it exited)
  bool timed_out = false;  // it had to be killed because it did not end in time
};

class Child {
 public:
  // Starts the command with standard input from /dev/null and standard output
  // and error on pipes. Throws std::runtime_error when the program cannot be
  // started.
  explicit Child(const Command& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return !status_; }

  // The next complete line of standard error (without its "\n"), waiting up
  // to `timeout`; nothing when none arrived in time or the stream ended.
  std::optional<std::string> stderr_line(Millis timeout);

  // Reads standard-error lines until one contains `needle` and returns it;
  // nothing after `timeout`. Lines read on the way stay in `stderr_text()`.
  std::optional<std::string> wait_for_stderr(std::string_view needle, Millis timeout);

  // Sends a signal (SIGKILL by default) if the child still runs.
  void kill(int sig = SIGKILL);

  // Waits up to `timeout` for the child to end, reading its output meanwhile;
  // kills it with SIGKILL when the time is up (`timed_out` is then set).
  ExitStatus wait(Millis timeout);

  // Everything read so far.
  const std::string& stdout_text() const { return out_; }
  const std::string& stderr_text() const { return err_; }

 private:
  // Reads whatever is available on both pipes, waiting up to `timeout` for
  // the first bytes; false when both streams have ended.
  bool pump(Millis timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  size_t err_consumed_ = 0;  // bytes of err_ already handed out as lines
  std::optional<ExitStatus> status_;
};

// Output and status of a child that is expected to end by itself.
struct RunResult {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs the command to its end (or kills it after `timeout`).
RunResult run(const Command& cmd, Millis timeout = Millis(10000));

}  // namespace nimbulink::test
