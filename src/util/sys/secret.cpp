#include "util/sys/secret.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/log.hpp"
#include "util/sys/socket.hpp"

namespace nimbulink::util {

namespace {

constexpr size_t min_secret_len = 16;
// Plenty for a 64-character key, and a bound for whatever else is named.
constexpr size_t max_key_file_len = 64 * 1024;

// The whole of a regular file of at most max_key_file_len bytes into `out`,
// or the error text. The file is opened without blocking, so that a FIFO
// cannot hold start-up, and read into room reserved up front, so that no
// copy of its bytes is left behind in freed memory.
std::optional<std::string> read_key_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err_text(errno);
  Fd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err_text(errno);
  if (S_ISDIR(st.st_mode)) return err_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  out.assign(max_key_file_len + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return err_text(errno);
    }
    got += static_cast<size_t>(n);
  }
  if (got > max_key_file_len) return std::string("larger than 64 KiB");
  out.resize(got);
  return std::nullopt;
}

// The variable's value, overwritten where it lies and the variable removed:
// no copy of the key stays in the environment (nor in /proc/PID/environ).
void forget_key_variable() {
  if (char* env = std::getenv("NIMBULINK_KEY")) wipe(env, std::strlen(env));
  ::unsetenv("NIMBULINK_KEY");
}

}  // namespace

void wipe(char* p, size_t n) {
  ::explicit_bzero(p, n);
}

void wipe(std::string& s) {
  wipe(s.data(), s.size());
  s.clear();
}

Result<std::string> load_secret(const Args& args) {
  std::string text;
  if (auto path = args.get("key-file")) {
    if (std::optional<std::string> err = read_key_file(*path, text)) {
      wipe(text);
      forget_key_variable();
      return Error{cat("cannot read key file ", *path, ": ", *err)};
    }
    if (!valid_utf8(text)) {
      wipe(text);
      forget_key_variable();
      return Error{cat("cannot read key file ", *path, ": stream did not contain valid UTF-8")};
    }
  } else if (auto key = args.get("key")) {
    text = std::move(*key);
  } else {
    const char* env = std::getenv("NIMBULINK_KEY");
    if (env == nullptr || !valid_utf8(env)) {
      forget_key_variable();
      return Error{"no key: use --key-file FILE, --key SECRET or NIMBULINK_KEY"};
    }
    text = env;
  }
  forget_key_variable();
  std::string secret(trim_white_space(text));
  wipe(text);
  if (secret.size() < min_secret_len) {
    wipe(secret);
    return Error{"key must be at least 16 characters (use `nimbulink genkey`)"};
  }
  return secret;
}

std::optional<std::string> key_file_warning(const Args& args) {
  const std::optional<std::string> path = args.get("key-file");
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return std::nullopt;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return cat(" WARNING: key file ", *path, " can be read by group or others (mode ", mode,
             "); make it private: chmod 600 ", *path);
}

}  // namespace nimbulink::util
