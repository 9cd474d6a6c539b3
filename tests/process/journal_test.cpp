// Standard error as the journal: with $JOURNAL_STREAM naming the pipe the
// test reads (as systemd names the journal's stream to a unit), every line
// starts with its sd-daemon priority and reads on byte for byte as without
// it. A $JOURNAL_STREAM that names another file changes nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/udp.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "journal test key, long enough";

// Standard error is the journal, or $JOURNAL_STREAM names another file.
Command in_journal(Command cmd) {
  cmd.stderr_is_journal = true;
  return cmd;
}
Command elsewhere(Command cmd) {
  struct stat st {};
  EXPECT_EQ(stat("/dev/null", &st), 0);
  cmd.set_env.push_back(
      {"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  return cmd;
}

// `text` with `prefix` at the start of each line.
std::string prefixed(const std::string& text, const std::string& prefix) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start) out += prefix;
    out += c;
    line_start = c == '\n';
  }
  return out;
}

// A start-up error is one line at priority err; the usage text (no mode word)
// is information, every line of it.
TEST(Journal, StartUpErrorsAreErrorsAndTheTextStaysTheSame) {
  struct Case {
    std::vector<std::string> args;
    std::string plain;  // standard error when it is not the journal
    const char* prefix;
  };
  const Command usage = elsewhere(nimbulink({}));
  const std::string usage_text = run(usage).err;
  ASSERT_NE(usage_text.find("nimbulink broker [--listen"), std::string::npos);
  const std::vector<Case> cases = {
      {{"broker", "--key", kKey, "--bogus", "1"}, "error: unknown option --bogus\n", "<3>"},
      {{"broker", "--key", "short"},
       "error: key must be at least 16 characters (use `nimbulink genkey`)\n",
       "<3>"},
      {{"edge", "--key", kKey}, "error: missing --broker\n", "<3>"},
      {{}, usage_text, "<6>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const RunResult plain = run(elsewhere(nimbulink(c.args)));
    EXPECT_EQ(plain.err, c.plain);
    EXPECT_EQ(plain.status.code, 2);
    const RunResult journal = run(in_journal(nimbulink(c.args)));
    EXPECT_EQ(journal.err, prefixed(c.plain, c.prefix));
    EXPECT_EQ(journal.status.code, 2);
  }
}

// While running: a broker and an edge with --verbose, a stranger's datagram at
// the broker, a captured datagram, and the broker killed.
TEST(Journal, RunningLinesCarryTheirPriority) {
  const std::string pre = "127." + std::to_string(16 + getpid() % 200) + ".9.";
  const uint16_t port = free_ports({pre + "1"}, 1);
  const std::string broker_addr = pre + "1:" + std::to_string(port);
  const std::vector<std::string> broker_args = {"broker", "--listen", broker_addr, "--key",
                                                kKey,     "--stats",  "0",         "--verbose"};
  auto broker = std::make_unique<Child>(in_journal(nimbulink(broker_args)));
  ASSERT_TRUE(broker->wait_for_stderr("broker listening on", 5s)) << broker->stderr_text();
  const uint16_t capture = free_ports({pre + "2"}, 2);
  Child edge(in_journal(nimbulink({"edge",
                                   "--broker",
                                   broker_addr,
                                   "--site",
                                   "1",
                                   "--key",
                                   kKey,
                                   "--bind",
                                   pre + "2",
                                   "--bcast",
                                   pre + "3",
                                   "--capture",
                                   std::to_string(capture),
                                   "--inject",
                                   std::to_string(capture + 1),
                                   "--mode",
                                   "relay",
                                   "--ping-ms",
                                   "100",
                                   "--dead-ms",
                                   "1000",
                                   "--stats",
                                   "0",
                                   "--verbose"})));
  ASSERT_TRUE(edge.wait_for_stderr("CONNECTED to broker", 5s)) << edge.stderr_text();

  Udp stranger(pre + "4");
  ASSERT_TRUE(stranger.send({1, 2, 3}, pre + "1", port));
  ASSERT_TRUE(stranger.send({4, 5}, pre + "2", capture));
  EXPECT_TRUE(broker->wait_for_stderr(" data site 1 ", 5s)) << broker->stderr_text();
  broker->kill();
  broker->wait(2s);
  EXPECT_TRUE(edge.wait_for_stderr(" LOST broker ", 5s)) << edge.stderr_text();

  struct Want {
    const Child& child;
    const char* text;
    const char* prefix;
  };
  const std::vector<Want> wants = {
      {*broker, " broker listening on ", "<6>"},
      {*broker, " site 1 ONLINE ", "<6>"},
      {*broker, " rejected non-nimbulink packet from ", "<4>"},
      {*broker, " data site 1 port ", "<7>"},
      {edge, " edge site 1: capturing ", "<6>"},
      {edge, " CONNECTED to broker ", "<6>"},
      {edge, " first packet captured on port ", "<6>"},
      {edge, " cap port ", "<7>"},
      {edge, " LOST broker ", "<4>"},
  };
  const std::string stamp = "\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";
  for (const Want& w : wants) {
    const std::regex line("(^|\n)" + std::string(w.prefix) + stamp + w.text);
    EXPECT_TRUE(std::regex_search(w.child.stderr_text(), line)) << w.prefix << w.text;
  }
  // And every line has one.
  for (const Child* c : {broker.get(), &edge}) {
    std::istringstream lines(c->stderr_text());
    for (std::string l; std::getline(lines, l);) {
      EXPECT_TRUE(std::regex_search(l, std::regex("^<[3467]>" + stamp + " "))) << l;
    }
  }

  // Naming another file: the lines as they always were.
  Child plain(elsewhere(nimbulink(broker_args)));
  const std::optional<std::string> start = plain.wait_for_stderr("broker listening on", 5s);
  ASSERT_TRUE(start) << plain.stderr_text();
  EXPECT_TRUE(std::regex_match(*start, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z broker .*")))
      << *start;
}

}  // namespace
}  // namespace nimbulink::test
