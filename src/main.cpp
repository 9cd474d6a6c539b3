// Program entry: the first argument chooses broker, edge, genkey, help or the
// version line.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/loop/run.hpp"
#include "edge/loop/run.hpp"
#include "util/args.hpp"
#include "util/log.hpp"
#include "util/sys/secret.hpp"
#include "util/sys/stderr.hpp"

namespace {

using namespace nimbulink;

// Goes to standard output with status 0 when help is asked for, and to standard error with status
// 2 from usage_error(). Keep the defaults shown here in step with the code that parses the
// options.
constexpr std::string_view usage_text =
    "nimbulink \u2013 low-latency authenticated UDP broadcast bridge\n"
    "\n"
    "  nimbulink broker [--listen [::]:40000] (--key-file F | --key S) [--dup 1] [--stats 60] "
    "[--verbose]\n"
    "\n"
    "  nimbulink edge --broker HOST:PORT --site N (--key-file F | --key S)\n"
    "                 --capture LO-HI --inject LO-HI\n"
    "                 [--bind 0.0.0.0] [--bcast 192.168.1.255] [--inject-bind 0.0.0.0:0]\n"
    "                 [--mode p2p|relay|both] [--punch-ttl 5]\n"
    "                 [--dup 1] [--ping-ms 500] [--dead-ms 3000] [--stats 60] [--verbose] "
    "[--prefer-ipv6]\n"
    "\n"
    "  nimbulink genkey          print a random 256-bit key\n"
    "\n"
    "--mode p2p   (default) direct edge<->edge via UDP hole punching, broker only for\n"
    "             rendezvous; automatic fallback to relay when no direct path exists\n"
    "--mode relay all traffic through the broker\n"
    "--mode both  send on direct and relay paths at once (first copy wins, zero-gap failover)\n"
    "Key may also be given via $NIMBULINK_KEY.\n"
    "--dup N sends every datagram N times on that leg (edge->broker resp. broker->edge);\n"
    "receivers drop the extra copies, so it only costs bandwidth.\n";

// Adjacent literals are joined at compile time, so NIMBULINK_VERSION must expand to a quoted
// string.
constexpr std::string_view version_line = "nimbulink " NIMBULINK_VERSION "\n";
// 32 bytes are the 256 bits promised in the usage text; genkey() prints them as 64 hex digits.
constexpr size_t key_bytes = 32;

// Writes all of `text`; returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    // write() may take only part of the text, for example when standard output is a pipe; the loop
    // goes on with the remainder.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Output on standard output is what the user asked for: losing it is an error.
int print(std::string_view text) {
  if (int e = write_all(STDOUT_FILENO, text))
    util::die(util::cat("cannot write to standard output: ", util::err_text(e)));
  return 0;
}

int usage_error() {
  util::write_stderr(usage_text, util::Priority::Info);
  return 2;
}

int genkey() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) util::die(util::cat("cannot read /dev/urandom: ", util::err_text(errno)));
  unsigned char key[key_bytes];
  size_t got = 0;
  // A read may return fewer bytes than asked for: after 20, the next one asks for 12 at key + 20.
  while (got < key_bytes) {
    ssize_t n = ::read(fd, key + got, key_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, hence the fixed text. The message is built before close(),
      // which may overwrite errno.
      std::string err = n == 0 ? "failed to fill whole buffer" : util::err_text(errno);
      ::close(fd);
      util::die(util::cat("cannot read /dev/urandom: ", err));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);

  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : key) {
    // The high nibble goes first, so the byte 0x3f becomes "3f".
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 0xf]);
  }
  text.push_back('\n');
  return print(text);
}

// The words after the mode name, refused unless every one is UTF-8 text.
std::vector<std::string> mode_words(int argc, char** argv) {
  std::vector<std::string> words;
  // argv[0] is the program and argv[1] the mode, so a mode given without options yields an empty
  // list.
  for (int i = 2; i < argc; ++i) {
    words.emplace_back(argv[i]);
    if (!util::valid_utf8(words.back())) util::die("argument is not valid UTF-8");
  }
  return words;
}

// Overwrites the value of every --key in the process's own argument strings,
// `words` being their copies: an earlier one on the same command line holds a
// key as much as the one that counts.
void mask_keys(const std::vector<std::string>& words, char** argv) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w.starts_with("--key=")) {
      std::memset(argv[i + 2] + 6, 'x', w.size() - 6);
    } else if (w == "--key" && i + 1 < words.size()) {
      ++i;
      std::memset(argv[i + 2], 'x', words[i].size());
    }
  }
}

// The mode's options, parsed; the words that held a --key value, in `words`
// and in the process's own argument strings, are overwritten: from then on
// the key is only in the options, until the mode has loaded it. (Until here
// every local user could read it in ps; the key file is the better way.)
util::Args parse_mode_words(int argc, char** argv, std::initializer_list<std::string_view> flags) {
  std::vector<std::string> words = mode_words(argc, argv);
  util::Args args = util::or_die(util::Args::parse(words, flags));
  mask_keys(words, argv);
  for (std::string& w : words) util::wipe(w);
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error();
  const std::string_view cmd = argv[1];

  if (cmd == "broker" || cmd == "edge") {
    // No core dump, nor another process of the same user, gets at the key.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
  if (cmd == "broker") broker::run(parse_mode_words(argc, argv, {"verbose"}));
  if (cmd == "edge") edge::run(parse_mode_words(argc, argv, {"verbose", "prefer-ipv6"}));
  if (cmd == "genkey") return genkey();
  if (cmd == "help" || cmd == "-h" || cmd == "--help") return print(usage_text);
  if (cmd == "--version" || cmd == "-V") return print(version_line);
  return usage_error();
}
