// Every nimbulink command shown in the README and in the manual page, run for
// real: each must start (its start line appears) or, where the text shows an
// "error: ..." line under it, end with exactly that error. The broker address
// points at a broker of the test's own on loopback, key files at a key of the
// test, and the edges capture and inject on loopback addresses only.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

struct Example {
  std::string source;  // file and line, for the failure message
  std::vector<std::string> words;
  std::string output_file;     // "> FILE" redirection, if any
  std::string expected_error;  // the "error: ..." line shown under it, if any
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The roff escapes the manual page's examples use.
std::string unroff(std::string s) {
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\-", "-"}, {"\\e", "\\"}, {"\\(en", "\xE2\x80\x93"}, {"\\&", ""}};
  for (const auto& [from, to] : escapes) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// A command is "nimbulink ROLE" followed by options, a redirection or a
// comment; a line of prose that merely begins with the program's name (as
// in a list of the roles) is not.
std::optional<Example> parse_command(std::string line, const std::string& source) {
  if (line.rfind("$ ", 0) == 0) line.erase(0, 2);
  if (const auto hash = line.find(" #"); hash != std::string::npos) line.erase(hash);
  std::stringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 2 || words[0] != "nimbulink") return std::nullopt;
  if (words.size() > 2 && words[2].rfind("--", 0) != 0 && words[2] != ">") return std::nullopt;
  Example ex{source, {}, "", ""};
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == ">" && i + 1 < words.size()) {
      ex.output_file = words[++i];
    } else {
      ex.words.push_back(words[i]);
    }
  }
  return ex;
}

// Commands of the code lines, continuation lines joined; an "error: " line
// right under a command is the error it shows.
std::vector<Example> commands_in(const std::vector<std::string>& code, const std::string& file) {
  std::vector<Example> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    std::string line = trim(code[i]);
    const std::size_t first = i;
    while (!line.empty() && line.back() == '\\' && i + 1 < code.size()) {
      line.pop_back();
      line.append(" ").append(trim(code[++i]));
    }
    auto ex = parse_command(line, file + " line " + std::to_string(first + 1));
    if (!ex) continue;
    if (i + 1 < code.size() && trim(code[i + 1]).rfind("error: ", 0) == 0) {
      ex->expected_error = trim(code[++i]);
    }
    out.push_back(*ex);
  }
  return out;
}

// Markdown code: the lines indented by four spaces (blank lines end nothing
// that matters here, as every command fits its block).
std::vector<Example> readme_examples(const std::string& path) {
  std::vector<std::string> code;
  bool fenced = false;
  for (const std::string& line : lines_of(read_file(path))) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      code.push_back("");
    } else {
      code.push_back(fenced || line.rfind("    ", 0) == 0 ? line : "");
    }
  }
  return commands_in(code, "README.md");
}

// Roff: the lines between .EX and .EE.
std::vector<Example> manual_examples(const std::string& path) {
  std::vector<std::string> code;
  bool in_example = false;
  for (const std::string& line : lines_of(read_file(path))) {
    if (line == ".EX" || line == ".EE") {
      in_example = line == ".EX";
      code.push_back("");
    } else {
      code.push_back(in_example ? unroff(line) : "");
    }
  }
  return commands_in(code, "doc/nimbulink.8");
}

class Examples : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(testing::TempDir()) + "nimbulink-examples-" + std::to_string(getpid());
    key_ = dir_ + "/key";
    ASSERT_EQ(system(("mkdir -p " + dir_).c_str()), 0);
    std::ofstream(key_) << "a key for the examples of the documentation\n";
    // Loopback addresses of this test process, as the end-to-end tests use.
    const std::string pre = "127." + std::to_string(16 + getpid() % 200) + ".9.";
    bind_ = pre + "2";
    bcast_ = pre + "3";
    broker_ = std::make_unique<Child>(
        nimbulink({"broker", "--listen", "127.0.0.1:0", "--key-file", key_, "--stats", "0"}));
    auto line = broker_->wait_for_stderr("broker listening on ", 5s);
    ASSERT_TRUE(line) << broker_->stderr_text();
    const auto at = line->find("127.0.0.1:");
    broker_addr_ = line->substr(at, line->find(',', at) - at);
  }
  void TearDown() override { EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

  // The example's words with the machine-specific values replaced by the
  // test's own: broker, key file, listen, capture and broadcast addresses.
  std::vector<std::string> localised(const Example& ex) const {
    std::vector<std::string> w = ex.words;
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "--broker") w[i + 1] = broker_addr_;
      if (w[i] == "--key-file") w[i + 1] = key_;
      if (w[i] == "--listen") w[i + 1] = "127.0.0.1:0";
    }
    if (w[0] == "broker") w.insert(w.end(), {"--listen", "127.0.0.1:0"});
    // Later words win: whatever the example binds and broadcasts to, the
    // test's edges stay on loopback.
    if (w[0] == "edge") w.insert(w.end(), {"--bind", bind_, "--bcast", bcast_});
    return w;
  }

  void check(const Example& ex) {
    const std::vector<std::string> words = localised(ex);
    std::string shown;
    for (const auto& w : words) shown += " " + w;
    SCOPED_TRACE(ex.source + ":" + shown);
    Command cmd = nimbulink(words);
    cmd.unset_env.push_back("NIMBULINK_KEY");
    if (!ex.expected_error.empty()) {
      const RunResult r = run(cmd);
      EXPECT_TRUE(r.status.exited);
      EXPECT_EQ(r.status.code, 2);
      EXPECT_EQ(r.err, ex.expected_error + "\n");
      return;
    }
    if (words[0] == "genkey") {
      const RunResult r = run(cmd);
      EXPECT_EQ(r.status.code, 0);
      EXPECT_EQ(r.out.size(), 65u);
      return;
    }
    const std::string start_line =
        words[0] == "broker" ? "broker listening on 127.0.0.1:" : "edge site ";
    Child child(cmd);
    EXPECT_TRUE(child.wait_for_stderr(start_line, 5s)) << child.stderr_text();
    EXPECT_TRUE(child.running()) << child.stderr_text();
  }

  std::string dir_, key_, bind_, bcast_, broker_addr_;
  std::unique_ptr<Child> broker_;
};

TEST_F(Examples, EveryCommandOfTheReadmeAndTheManualPageRuns) {
  const std::string src = NIMBULINK_SOURCE_DIR;
  const std::vector<Example> readme = readme_examples(src + "/README.md");
  const std::vector<Example> manual = manual_examples(src + "/doc/nimbulink.8");
  // Both texts show a key, a broker, two edges and the refused overlap.
  EXPECT_GE(readme.size(), 5u);
  EXPECT_GE(manual.size(), 5u);
  for (const auto* list : {&readme, &manual}) {
    bool error_shown = false;
    for (const Example& ex : *list) {
      check(ex);
      error_shown = error_shown || !ex.expected_error.empty();
    }
    EXPECT_TRUE(error_shown);
  }
}

}  // namespace
}  // namespace nimbulink::test
