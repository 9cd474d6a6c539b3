// The command line of the real binary: dispatch, usage, version, genkey and
// the option errors that the entry itself reports.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace nimbulink::test {
namespace {

// The usage text, line by line as users see it.
const std::vector<std::string> kUsageLines = {
    "nimbulink \xE2\x80\x93 low-latency authenticated UDP broadcast bridge",
    "",
    "  nimbulink broker [--listen [::]:40000] (--key-file F | --key S) [--dup 1] [--stats 60] "
    "[--verbose]",
    "",
    "  nimbulink edge --broker HOST:PORT --site N (--key-file F | --key S)",
    "                 --capture LO-HI --inject LO-HI",
    "                 [--bind 0.0.0.0] [--bcast 192.168.1.255] [--inject-bind 0.0.0.0:0]",
    "                 [--mode p2p|relay|both] [--punch-ttl 5]",
    "                 [--dup 1] [--ping-ms 500] [--dead-ms 3000] [--stats 60] [--verbose] "
    "[--prefer-ipv6]",
    "",
    "  nimbulink genkey          print a random 256-bit key",
    "",
    "--mode p2p   (default) direct edge<->edge via UDP hole punching, broker only for",
    "             rendezvous; automatic fallback to relay when no direct path exists",
    "--mode relay all traffic through the broker",
    "--mode both  send on direct and relay paths at once (first copy wins, zero-gap failover)",
    "Key may also be given via $NIMBULINK_KEY.",
    "--dup N sends every datagram N times on that leg (edge->broker resp. broker->edge);",
    "receivers drop the extra copies, so it only costs bandwidth.",
};

const std::string kUsage = [] {
  std::string text;
  for (const auto& line : kUsageLines) text += line + "\n";
  return text;
}();

RunResult run_nimbulink(std::vector<std::string> args) {
  Command cmd = nimbulink(std::move(args));
  // Option errors must not depend on a key in the test's environment.
  cmd.unset_env.push_back("NIMBULINK_KEY");
  return run(cmd);
}

void expect_exit(const RunResult& r, int code) {
  EXPECT_TRUE(r.status.exited) << "signal " << r.status.signal
                               << (r.status.timed_out ? " (timed out)" : "");
  EXPECT_EQ(r.status.code, code);
}

TEST(Cli, NoArgumentsPrintsUsageOnStderr) {
  ASSERT_EQ(kUsageLines.size(), 19u);
  RunResult r = run_nimbulink({});
  expect_exit(r, 2);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.out, "");
}

TEST(Cli, HelpPrintsUsageOnStdout) {
  for (std::string word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    RunResult r = run_nimbulink({word, "ignored", "--words"});
    expect_exit(r, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, VersionIgnoresFurtherWords) {
  for (std::string word : {"--version", "-V"}) {
    SCOPED_TRACE(word);
    RunResult r = run_nimbulink({word, "extra", "--dup"});
    expect_exit(r, 0);
    EXPECT_EQ(r.out, "nimbulink " NIMBULINK_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UnrecognisedFirstWordPrintsUsageOnStderr) {
  // Only -V and the lower-case mode names count.
  for (std::string word : {"-v", "Broker", "EDGE", "version", "", "--broker"}) {
    SCOPED_TRACE(word);
    RunResult r = run_nimbulink({word});
    expect_exit(r, 2);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, GenkeyPrintsFreshHexKeys) {
  const std::regex key_shape("[0-9a-f]{64}\n");
  RunResult a = run_nimbulink({"genkey"});
  RunResult b = run_nimbulink({"genkey", "further", "words"});
  for (const RunResult* r : {&a, &b}) {
    expect_exit(*r, 0);
    EXPECT_EQ(r->out.size(), 65u);
    EXPECT_TRUE(std::regex_match(r->out, key_shape)) << r->out;
    EXPECT_EQ(r->err, "");
  }
  EXPECT_NE(a.out, b.out);
}

TEST(Cli, ModeArgumentsMustBeUtf8) {
  // Checked before the words are parsed: "x" alone would be an unexpected argument.
  const std::vector<std::vector<std::string>> words = {
      {"--key=\xff\xfe"},                // bytes that never occur in UTF-8
      {"--dup", "1", "\xc3"},            // a sequence cut short
      {"--site", "\x80"},                // a lone continuation byte as a value
      {"--key", "\xed\xa0\x80"},         // an encoded surrogate
      {"--key", "\xc0\xaf"},             // an overlong form
      {"x", "--key=a\xf4\x90\x80\x80"},  // above U+10FFFF
  };
  for (std::string mode : {"broker", "edge"}) {
    for (const auto& w : words) {
      SCOPED_TRACE(mode + " " + w[0]);
      std::vector<std::string> args = {mode};
      args.insert(args.end(), w.begin(), w.end());
      RunResult r = run_nimbulink(args);
      expect_exit(r, 2);
      EXPECT_EQ(r.err, "error: argument is not valid UTF-8\n");
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Cli, OptionWordErrorsOfTheModes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"broker", "-x"}, "error: unexpected argument '-x'\n"},
      {{"broker", "--dup", "2", "stray"}, "error: unexpected argument 'stray'\n"},
      {{"broker", "--listen"}, "error: --listen needs a value\n"},
      {{"broker", "--verbose", "--"}, "error: -- needs a value\n"},
      {{"edge", "--site", "1", "x"}, "error: unexpected argument 'x'\n"},
      {{"edge", "--broker"}, "error: --broker needs a value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = run_nimbulink(c.args);
    expect_exit(r, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, NonUtf8FirstWordIsUnrecognised) {
  RunResult r = run_nimbulink({"broker\xff"});
  expect_exit(r, 2);
  EXPECT_EQ(r.err, kUsage);
}

// The helper the process tests share: lines with a time-out, environment,
// killing a child that does not end.
TEST(ProcessHelper, LinesEnvironmentAndTimeOut) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", "echo \"$A-${B-unset}\"; echo one >&2; printf 'two\\npart' >&2; exec sleep 60"};
  cmd.set_env = {{"A", "set"}};
  cmd.unset_env = {"B"};
  setenv("B", "inherited", 1);
  Child child(cmd);
  unsetenv("B");

  EXPECT_EQ(child.stderr_line(Millis(5000)), "one");
  EXPECT_EQ(child.wait_for_stderr("tw", Millis(5000)), "two");
  // "part" has no newline yet: no line within the time-out.
  EXPECT_EQ(child.stderr_line(Millis(20)), std::nullopt);
  EXPECT_TRUE(child.running());

  ExitStatus st = child.wait(Millis(50));
  EXPECT_TRUE(st.timed_out);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.stdout_text(), "set-unset\n");
  EXPECT_EQ(child.stderr_text(), "one\ntwo\npart");

  EXPECT_THROW(Child(Command{"/nonexistent/program", {}, {}, {}, false}), std::runtime_error);
}

}  // namespace
}  // namespace nimbulink::test
