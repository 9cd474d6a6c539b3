/*
 * Starts a program with fork and execve, gathers what it writes on two pipes, and turns its wait
 * status into an ExitStatus. Reading goes through pump(), which appends to out_ and err_;
 * stderr_line() and wait() call it in loops against a steady-clock deadline, so waiting for an
 * error line also drains standard output. reap() fills status_, and from then on kill() sends
 * nothing. No thread reads in the background: output is collected only while one of these calls
 * runs.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace nimbulink::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto drop = [&env](std::string_view name) {
    // The "=" must follow the name directly, so dropping "PATH" leaves "PATH_INFO=x" in place.
    std::erase_if(env, [name](const std::string& kv) {
      return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
             kv[name.size()] == '=';
    });
  };
  // Removal comes before setting, so a name in both lists ends up set; of duplicates in set_env
  // the last one wins.
  for (const auto& name : cmd.unset_env) drop(name);
  for (const auto& [name, value] : cmd.set_env) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

// The result points into `strings`, which must outlive it and stay unchanged; the closing null is
// the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Rounds up, so 0 means the deadline has passed: 0.3 ms left gives 1 ms, not a premature time-out.
Millis left_until(SteadyClock::time_point deadline) {
  auto now = SteadyClock::now();
  if (now >= deadline) return Millis(0);
  return std::chrono::ceil<Millis>(deadline - now);
}

}  // namespace

Command nimbulink(std::vector<std::string> args) {
  Command cmd;
  cmd.path = NIMBULINK_BIN;
  cmd.args = std::move(args);
  return cmd;
}

Child::Child(const Command& cmd) {
  // Everything the child needs is built before the fork: between fork and exec
  // only async-signal-safe calls are made.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(cmd.path);
  argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_strings = child_environment(cmd);
  std::vector<char*> argv = pointers(argv_strings);

  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  struct stat err_stat {};
  if (cmd.stderr_is_journal && fstat(err_pipe[1], &err_stat) == 0) {
    std::erase_if(env_strings,
                  [](const std::string& kv) { return kv.starts_with("JOURNAL_STREAM="); });
    env_strings.push_back("JOURNAL_STREAM=" + std::to_string(err_stat.st_dev) + ":" +
                          std::to_string(err_stat.st_ino));
  }
  // Taken after the last change to env_strings, because push_back may move the strings and leave
  // the pointers dangling.
  std::vector<char*> envp = pointers(env_strings);
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]), ::close(out_pipe[1]), ::close(err_pipe[0]), ::close(err_pipe[1]);
    throw std::runtime_error("pipe failed");
  }

  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // The copies made by dup2 lack the close-on-exec flag, so they survive execve while the
    // original pipe ends close.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &e, sizeof e);
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]), ::close(exec_pipe[0]);
    throw std::runtime_error("fork failed");
  }
  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Non-blocking, so that pump() can read until EAGAIN without hanging on a quiet pipe.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);

  // The exec pipe closes on a successful exec; otherwise it carries the errno.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // The destructor does not run for a constructor that throws, so the child is reaped and the
  // pipes are closed here.
  if (n > 0) {
    reap(true);
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw std::runtime_error("cannot start " + cmd.path + ": " + std::strerror(exec_errno));
  }
}

Child::~Child() {
  if (!status_) {
    kill(SIGKILL);
    reap(true);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool Child::pump(Millis timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
  if (count == 0) return false;
  int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
  // A time-out and an interrupted poll both count as "still open"; the callers check their own
  // deadlines.
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    bool is_out = fds[i].fd == out_fd_;
    std::string& sink = is_out ? out_ : err_;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of stream or a real error closes the descriptor and sets it to -1, which leaves it out
      // of the next poll.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(is_out ? out_fd_ : err_fd_);
      break;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

// Returns true once the child's end is recorded in status_. The result is kept because a child can
// be waited for only once.
bool Child::reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // If waitpid fails, the defaults are stored (not exited, code -1, signal 0), so loops waiting
  // for an end still stop.
  ExitStatus s;
  if (r > 0 && WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (r > 0 && WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  return true;
}

std::optional<std::string> Child::stderr_line(Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already read is returned even
    // with a zero time-out.
    size_t nl = err_.find('\n', err_consumed_);
    if (nl != std::string::npos) {
      std::string line = err_.substr(err_consumed_, nl - err_consumed_);
      err_consumed_ = nl + 1;
      return line;
    }
    Millis left = left_until(deadline);
    if (left.count() == 0) return std::nullopt;
    // The pump that meets the end of both streams may also have read the last lines, hence the
    // second search. An unterminated last line is not returned.
    if (!pump(left) && err_.find('\n', err_consumed_) == std::string::npos) return std::nullopt;
  }
}

std::optional<std::string> Child::wait_for_stderr(std::string_view needle, Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Each line gets only the time left, so the whole search shares one time-out. Lines passed
    // over are consumed and not searched again by a later call.
    auto line = stderr_line(left_until(deadline));
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

void Child::kill(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent then.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

ExitStatus Child::wait(Millis timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  bool timed_out = false;
  while (!reap(false)) {
    Millis left = left_until(deadline);
    if (left.count() == 0) {
      timed_out = true;
      kill(SIGKILL);
      reap(true);
      break;
    }
    // Keep the pipes drained so that a chatty child never blocks on them.
    if (!pump(std::min(left, Millis(20)))) {
      // Both streams ended: the child is about to go; wait in short steps.
      ::poll(nullptr, 0, static_cast<int>(std::min(left, Millis(5)).count()));
    }
  }
  // Collect what is still buffered in the pipes (bounded: a grandchild could
  // hold them open).
  const auto drain_deadline = SteadyClock::now() + Millis(1000);
  // Stops when both streams have ended or after about one second, whichever comes first.
  while (pump(std::min(left_until(drain_deadline), Millis(50))) &&
         left_until(drain_deadline).count() > 0) {
  }
  ExitStatus s = *status_;
  // A second wait() finds the child already reaped and keeps the earlier timed_out.
  s.timed_out = s.timed_out || timed_out;
  status_ = s;
  return s;
}

RunResult run(const Command& cmd, Millis timeout) {
  Child child(cmd);
  RunResult r;
  r.status = child.wait(timeout);
  r.out = child.stdout_text();
  r.err = child.stderr_text();
  return r;
}

}  // namespace nimbulink::test
