// Timestamps, log lines, error texts, the fatal exit and the log limiter.
#include "util/log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/capture_log.hpp"
#include "util/death.hpp"
#include "util/sys/clock.hpp"
#include "util/sys/stderr.hpp"
#include "util/sys/syslog.hpp"

namespace nimbulink::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::t0;

constexpr uint64_t kSec = 1000000000ull;

TEST(Timestamp, TimeOfDayInUtc) {
  struct Case {
    uint64_t wall;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0, "00:00:00.000Z"},
      {500000, "00:00:00.000Z"},  // 00:00:00.0005
      {86399 * kSec + 999900000, "23:59:59.999Z"},
      {86400 * kSec, "00:00:00.000Z"},  // the day does not show
      {19000 * 86400 * kSec + 3661 * kSec + 123456789, "01:01:01.123Z"},
      {12 * 3600 * kSec + 7 * kSec + 5000000, "12:00:07.005Z"},
      {UINT64_MAX, "23:34:33.709Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts(c.wall), c.want) << c.wall;
  EXPECT_EQ(ts(wall_ns()).size(), 13u);
}

TEST(LogLine, TimestampThenMessageInOneWrite) {
  test::CaptureSink sink;
  Log log(sink, &test::fixed_wall);
  log.line(" broker listening on [::]:40000, dup=1");
  log.line("");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "12:00:00.000Z broker listening on [::]:40000, dup=1\n");
  EXPECT_EQ(sink.lines[1], "12:00:00.000Z\n");
}

TEST(LogLine, CarriesTheLatestStampNotTheClock) {
  test::CaptureSink sink;
  Log log(sink, 3661 * 1000000000ull);
  log.line(" one");
  log.stamp(3662 * 1000000000ull + 5000000);
  log.line(" two");
  log.line(" three");
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"01:01:01.000Z one\n", "01:01:02.005Z two\n",
                                                  "01:01:02.005Z three\n"}));
}

TEST(ErrorText, DescriptionAndNumber) {
  EXPECT_EQ(err_text(ENOENT), "No such file or directory (os error 2)");
  // The number is the target's: 98 here, 125 on MIPS.
  EXPECT_EQ(err_text(EADDRINUSE),
            "Address already in use (os error " + std::to_string(EADDRINUSE) + ")");
  EXPECT_EQ(err_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(err_text(4242), "Unknown error 4242 (os error 4242)");
}

TEST(Die, WritesErrorLineAndExitsWith2) {
  EXPECT_DIES_WITH(die("missing --broker"), "missing --broker");
  EXPECT_DIES_WITH(die(""), "");
  // A refusal returned by a parser ends the same way.
  EXPECT_DIES_WITH(or_die(Result<int>(Error{"bad --mode x (relay | p2p | both)"})),
                   "bad --mode x (relay | p2p | both)");
  EXPECT_EQ(or_die(Result<int>(7)), 7);
}

// "DEV:INODE" of the file open on `fd`, as systemd writes $JOURNAL_STREAM.
std::string stream_id(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() { close(fd[0]), close(fd[1]); }
  std::string take() const {
    char buf[4096];
    const ssize_t n = read(fd[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  int fd[2];
};

TEST(Journal, StreamMustNameTheFileOpenOnTheDescriptor) {
  Pipe p;
  Pipe other;
  const std::string own = stream_id(p.fd[1]);
  const std::string dev = own.substr(0, own.find(':'));
  const std::string ino = own.substr(own.find(':') + 1);
  struct Case {
    std::string text;
    bool journal;
  };
  const std::vector<Case> cases = {
      {own, true},
      {stream_id(other.fd[1]), false},  // another file
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {own + "x", false},
      {own + ":1", false},
      {" " + own, false},
      {"+" + own, false},
      {dev + ":-" + ino, false},
      {dev + ":" + ino + "0", false},
      {dev + ":99999999999999999999999", false},  // out of range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_journal_stream(c.text.c_str(), p.fd[1]), c.journal) << "'" << c.text << "'";
  }
  EXPECT_FALSE(is_journal_stream(nullptr, p.fd[1]));
  EXPECT_FALSE(is_journal_stream(own.c_str(), -1));
}

// In the journal each line starts with its priority; elsewhere nothing changes.
TEST(Journal, SinkPrefixesLinesOnlyForTheJournal) {
  Pipe p;
  Pipe other;
  const std::string own = stream_id(p.fd[1]);
  const std::string elsewhere = stream_id(other.fd[1]);
  const std::vector<std::pair<const char*, bool>> cases = {
      {own.c_str(), true}, {elsewhere.c_str(), false}, {nullptr, false}};
  for (const auto& [journal_stream, journal] : cases) {
    StderrSink sink(p.fd[1], journal_stream);
    Log log(sink, &test::fixed_wall);
    log.line(" a", Priority::Error);
    log.line(" b", Priority::Warning);
    log.line(" c");
    log.line(" d", Priority::Debug);
    EXPECT_EQ(p.take(), journal ? "<3>12:00:00.000Z a\n<4>12:00:00.000Z b\n<6>12:00:00.000Z c\n"
                                  "<7>12:00:00.000Z d\n"
                                : "12:00:00.000Z a\n12:00:00.000Z b\n12:00:00.000Z c\n"
                                  "12:00:00.000Z d\n");
  }
}

// Standard error is the journal: the error line has priority 3, and text
// written in several lines carries a prefix on each.
TEST(Journal, DieAndTextOnStandardError) {
  auto journal = [] { setenv("JOURNAL_STREAM", stream_id(STDERR_FILENO).c_str(), 1); };
  EXPECT_EXIT((journal(), die("missing --broker")), ::testing::ExitedWithCode(2),
              "^<3>error: missing --broker\n$");
  EXPECT_EXIT((journal(), write_stderr("usage:\n  one\nlast", Priority::Info), std::_Exit(2)),
              ::testing::ExitedWithCode(2), "^<6>usage:\n<6>  one\n<6>last$");
  // Naming another file, as an inherited variable would.
  EXPECT_EXIT((setenv("JOURNAL_STREAM", "1:1", 1), die("missing --broker")),
              ::testing::ExitedWithCode(2), "^error: missing --broker\n$");
}

// A syslog daemon's socket: the datagrams that arrive at `path`.
struct SyslogDaemon {
  explicit SyslogDaemon(std::string at) : path(std::move(at)) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~SyslogDaemon() { stop(); }
  void stop() {
    if (fd >= 0) close(fd), unlink(path.c_str());
    fd = -1;
  }
  std::vector<std::string> take() const {
    std::vector<std::string> out;
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) >= 0;) out.emplace_back(buf, n);
    return out;
  }
  std::string path;
  int fd = -1;
};

// With a syslog target every line is one datagram with its priority under
// facility daemon, and nothing goes to standard error; once the daemon is
// gone, the lines go to standard error as they would without it.
TEST(Syslog, EachLineWithItsPriorityOrToStandardError) {
  Pipe p;
  SyslogDaemon daemon(std::string(testing::TempDir()) + "nimbulink-log-" +
                      std::to_string(getpid()));
  StderrSink sink(p.fd[1], nullptr, SyslogTarget("nimbulink-edge-home", daemon.path));
  Log log(sink, &test::fixed_wall);
  log.line(" a", Priority::Error);
  log.line(" b", Priority::Warning);
  log.line(" c");
  log.line(" d", Priority::Debug);
  const std::string tag = "nimbulink-edge-home[" + std::to_string(getpid()) + "]: ";
  EXPECT_EQ(daemon.take(),
            (std::vector<std::string>{
                "<27>" + tag + "12:00:00.000Z a", "<28>" + tag + "12:00:00.000Z b",
                "<30>" + tag + "12:00:00.000Z c", "<31>" + tag + "12:00:00.000Z d"}));
  EXPECT_EQ(p.take(), "");
  daemon.stop();
  log.line(" e", Priority::Warning);
  EXPECT_EQ(p.take(), "12:00:00.000Z e\n");
}

// A daemon that does not keep up never holds up the process: once its
// queue is full, lines go to standard error at once.
TEST(Syslog, AFullQueueDoesNotWait) {
  Pipe p;
  SyslogDaemon daemon(std::string(testing::TempDir()) + "nimbulink-full-" +
                      std::to_string(getpid()));
  StderrSink sink(p.fd[1], nullptr, SyslogTarget("nimbulink", daemon.path));
  Log log(sink, &test::fixed_wall);
  int sent = 0;
  while (p.take().empty() && sent < 100000) log.line(" a line that nobody reads"), ++sent;
  EXPECT_LT(sent, 100000);
  EXPECT_GT(daemon.take().size(), 0u);
}

// What could make a line read as something else is escaped: controls, bytes
// that are not UTF-8, the C1 controls, the line separators and the bidi
// controls; and the backslash, so that a typed "\x0a" is told from a newline.
TEST(Text, EscapingLeavesNothingThatReadsAsSomethingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text \u2013 with an en dash", "plain text \u2013 with an en dash"},
      {"a\nb\x1b[31m\x7f", "a\\x0ab\\x1b[31m\\x7f"},
      {"typed \\x0a", "typed \\\\x0a"},
      {"c1 \u0085 nel", "c1 \\u0085 nel"},
      {"\u2028\u2029", "\\u2028\\u2029"},
      {"evil\u202egnp.exe", "evil\\u202egnp.exe"},
      {"\u2066isolate\u2069", "\\u2066isolate\\u2069"},
      {"\u202a\u202d", "\\u202a\\u202d"},
      {"\u00e9t\u00e9 \u4e16", "\u00e9t\u00e9 \u4e16"},
      {std::string("bad \xff\xc3 end"), "bad \\xff\\xc3 end"},
  };
  for (const auto& [in, out] : cases) {
    std::string escaped;
    append_escaped(escaped, in);
    EXPECT_EQ(escaped, out) << in;
  }
}

TEST(Text, CatAndOneDecimal) {
  uint8_t site = 7;
  EXPECT_EQ(cat(" site ", site, ": ", std::string("x"), '!', uint64_t{18446744073709551615ull}),
            " site 7: x!18446744073709551615");
  EXPECT_EQ(cat(int64_t{-3}, std::string_view("/"), uint16_t{65535}), "-3/65535");
  EXPECT_EQ(one_decimal(1234 / 1000.0), "1.2");
  EXPECT_EQ(one_decimal(0.0), "0.0");
  EXPECT_EQ(one_decimal(0.449), "0.4");
  EXPECT_EQ(one_decimal(0.45), "0.5");  // 0.45 is slightly above in binary
  EXPECT_EQ(one_decimal(123456.78), "123456.8");
}

// Drives one limiter with occurrences at the given offsets from t0 and
// returns what each one gave: the held count when it printed, else -1.
std::vector<int64_t> occurrences(const std::vector<nanoseconds>& at, uint32_t burst = 1) {
  LogLimiter lim(burst);
  std::vector<int64_t> out;
  for (auto d : at) {
    auto r = lim.occur(t0() + d);
    out.push_back(r ? static_cast<int64_t>(*r) : -1);
  }
  return out;
}

// A recurring failure's warning: the text is built only for the lines that
// print, each followed by how many were held back, in the caller's word.
TEST(LogLimited, AWarningPer5sWithTheHeldCount) {
  test::CaptureSink sink;
  Log log(sink, &test::fixed_wall);
  LogLimiter lim;
  int built = 0;
  auto text = [&] {
    ++built;
    return std::string(" send to 192.0.2.1:1: broken");
  };
  log.limited(lim, t0(), text);
  for (int i = 1; i < 5; ++i) log.limited(lim, t0() + seconds(i), text);
  log.limited(lim, t0() + seconds(5), text, "more rejected");
  EXPECT_EQ(built, 2);
  EXPECT_EQ(sink.messages(),
            (std::vector<std::string>{" send to 192.0.2.1:1: broken (+0 suppressed)",
                                      " send to 192.0.2.1:1: broken (+4 more rejected)"}));
  EXPECT_EQ(sink.priorities, (std::vector<Priority>{Priority::Warning, Priority::Warning}));
}

TEST(LogLimiter, BurstPrintsOnceThenReportsTheHeldCount) {
  LogLimiter lim;
  ASSERT_EQ(lim.occur(t0()), std::optional<uint64_t>(0));
  for (int i = 1; i < 1000; ++i) EXPECT_EQ(lim.occur(t0() + milliseconds(i)), std::nullopt);
  // 5 s after the printed line, not after the last held one.
  EXPECT_EQ(lim.occur(t0() + seconds(5)), std::optional<uint64_t>(999));
  EXPECT_EQ(lim.occur(t0() + seconds(5) + milliseconds(1)), std::nullopt);
  EXPECT_EQ(lim.occur(t0() + seconds(10)), std::optional<uint64_t>(1));
}

TEST(LogLimiter, SpacingAtTheFiveSecondEdge) {
  // 4.9 s apart: every second one prints, each reporting one held.
  std::vector<nanoseconds> at;
  for (int i = 0; i < 6; ++i) at.push_back(milliseconds(4900 * i));
  EXPECT_EQ(occurrences(at), (std::vector<int64_t>{0, -1, 1, -1, 1, -1}));

  // Exactly 5 s apart: all print, with nothing held.
  at.clear();
  for (int i = 0; i < 4; ++i) at.push_back(seconds(5 * i));
  EXPECT_EQ(occurrences(at), (std::vector<int64_t>{0, 0, 0, 0}));

  // The elapsed time is truncated to whole seconds: 4.999999999 s is 4.
  EXPECT_EQ(occurrences({seconds(0), seconds(5) - nanoseconds(1), seconds(5)}),
            (std::vector<int64_t>{0, -1, 1}));
}

TEST(LogLimiter, ClockGoingBackwardsCountsAsNoTime) {
  EXPECT_EQ(occurrences({seconds(100), seconds(1), seconds(104), seconds(105)}),
            (std::vector<int64_t>{0, -1, -1, 2}));
}

// A thing's state lines: three at once, then a token back 5 s after each was
// taken, and all three back after a quiet spell.
TEST(LogLimiter, StateLinesComeThreeAtOnceThenOnePer5s) {
  std::vector<nanoseconds> at;
  for (int ms : {0, 100, 200, 300, 400, 5000, 5100, 10000, 30000, 30100, 30200, 30300}) {
    at.push_back(milliseconds(ms));
  }
  EXPECT_EQ(occurrences(at, kStateLineBurst),
            (std::vector<int64_t>{0, 0, 0, -1, -1, 2, -1, 1, 0, 0, 0, -1}));
}

// A change the limit held back is not lost: once a token is back, the state
// as it then stands goes out, with the changes merged into it; a line that
// told the state meanwhile makes it unneeded.
TEST(LogLimiter, HeldBackStateGoesOutWhenDue) {
  test::CaptureSink sink;
  Log log(sink, &test::fixed_wall);
  LogLimiter lim(1);
  std::string state = "UP";
  const auto said = [&] { return Said{" path " + state, Priority::Warning}; };
  log.state(lim, t0(), said);
  EXPECT_EQ(lim.due(), std::nullopt);
  for (const char* s : {"DOWN", "UP", "DOWN"}) {
    state = s;
    log.state(lim, t0() + seconds(1), said);
  }
  ASSERT_EQ(lim.due(), t0() + seconds(5));
  log.flush_state(lim, t0() + seconds(4), said);  // not yet
  log.flush_state(lim, t0() + seconds(5), said);
  log.flush_state(lim, t0() + seconds(10), said);  // nothing waits
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{" path UP", " path DOWN (+2 more)"}));
  EXPECT_EQ(sink.priorities, (std::vector<Priority>{Priority::Warning, Priority::Warning}));

  state = "UP";
  log.state(lim, t0() + seconds(6), said);
  lim.forget_held();
  EXPECT_EQ(lim.due(), std::nullopt);
}

}  // namespace
}  // namespace nimbulink::util
