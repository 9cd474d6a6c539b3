/*
 * Takes the secret from the first source present, in the order key file, --key, environment, then
 * trims it and checks its length. A source that is present but fails ends the search with an
 * error; the next one is not tried.
 */
#include "util/sys/secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/log.hpp"
#include "util/sys/socket.hpp"

namespace nimbulink::util {

namespace {

constexpr size_t min_secret_len = 16;

// The whole file, or the errno of the failed open or read.
int read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Closes the descriptor on every return below; the errno being returned is read before that
  // close runs.
  Fd owner(fd);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> load_secret(const Args& args) {
  std::string text;
  if (auto path = args.get("key-file")) {
    if (int e = read_file(*path, text)) {
      return Error{cat("cannot read key file ", *path, ": ", err_text(e))};
    }
    if (!valid_utf8(text)) {
      return Error{cat("cannot read key file ", *path, ": stream did not contain valid UTF-8")};
    }
  } else if (auto key = args.get("key")) {
    text = std::move(*key);
  } else {
    const char* env = std::getenv("NIMBULINK_KEY");
    if (env == nullptr || !valid_utf8(env)) {
      return Error{"no key: use --key-file FILE, --key SECRET or NIMBULINK_KEY"};
    }
    text = env;
  }
  // Trimmed before the length check, so white space around the key does not count: 15 characters
  // and a newline are refused.
  std::string secret(trim_white_space(text));
  if (secret.size() < min_secret_len) {
    return Error{"key must be at least 16 characters (use `nimbulink genkey`)"};
  }
  return secret;
}

}  // namespace nimbulink::util
