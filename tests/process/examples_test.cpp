// Every nimbulink command shown in the README, in doc/*.md and in the manual
// page, run for real: each must start (its start line appears) or, where the
// text shows an "error: ..." line under it, end with exactly that error. The
// broker address points at a broker of the test's own on loopback, key files
// at a key of the test, and the edges capture and inject on loopback
// addresses only. Every relative link and image of the Markdown files must
// lead to a file, and to a heading where it names one.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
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

// A command is "nimbulink ROLE" (or "build/nimbulink ROLE") followed by options, a redirection or a
// comment; a line of prose that merely begins with the program's name (as
// in a list of the roles) is not.
std::optional<Example> parse_command(std::string line, const std::string& source) {
  if (line.rfind("$ ", 0) == 0) line.erase(0, 2);
  if (const auto hash = line.find(" #"); hash != std::string::npos) line.erase(hash);
  std::stringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // A checkout's build/nimbulink, as in the README's first run, is the same program.
  if (!words.empty() && words[0] == "build/nimbulink") words[0] = "nimbulink";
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

// A Markdown file split line by line into code (fenced, or indented by four
// spaces) and prose; the other kind's lines are left empty, so that line
// numbers stay those of the file.
struct MarkdownLines {
  std::vector<std::string> code, prose;
};

MarkdownLines split_markdown(const std::string& text) {
  MarkdownLines out;
  bool fenced = false;
  for (const std::string& line : lines_of(text)) {
    const bool fence = line.rfind("```", 0) == 0;
    if (fence) fenced = !fenced;
    const bool code = fence || fenced || line.rfind("    ", 0) == 0;
    out.code.push_back(code && !fence ? line : "");
    out.prose.push_back(code ? "" : line);
  }
  return out;
}

// Blank lines end nothing that matters here, as every command fits its block.
std::vector<Example> markdown_examples(const std::string& path, const std::string& name) {
  return commands_in(split_markdown(read_file(path)).code, name);
}

// --- links -------------------------------------------------------------------

// The anchor a Markdown renderer gives a heading: lower case, spaces to
// hyphens, punctuation dropped (ASCII, and the general punctuation block
// U+2000-U+206F: dashes, quotes), letters of other scripts kept; repeats
// get -1, -2, ...
std::string heading_anchor(const std::string& heading) {
  std::string out;
  for (std::size_t i = 0; i < heading.size(); ++i) {
    const auto c = static_cast<unsigned char>(heading[i]);
    if (c == 0xE2 && i + 2 < heading.size() &&
        (static_cast<unsigned char>(heading[i + 1]) & 0xFE) == 0x80) {
      i += 2;
    } else if (std::isalnum(c) || c == '-' || c == '_') {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else if (c == ' ') {
      out.push_back('-');
    } else if (c >= 0x80) {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::set<std::string> anchors_of(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  static const std::regex heading(R"(^#{1,6}\s+(.*?)\s*#*\s*$)");
  for (const std::string& line : split_markdown(text).prose) {
    std::smatch m;
    if (!std::regex_match(line, m, heading)) continue;
    const std::string base = heading_anchor(m[1]);
    const int n = seen[base]++;
    anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
  }
  return anchors;
}

// Inline code shows link syntax without being a link.
std::string without_code_spans(const std::string& line) {
  static const std::regex span("(`+)[^`]*?\\1");
  return std::regex_replace(line, span, "");
}

struct Link {
  int line;
  std::string target;
};

// Inline links and images ("](target)"), reference definitions ("[x]: target")
// and HTML src/href attributes of the prose.
std::vector<Link> links_of(const std::string& text) {
  static const std::regex inline_link(R"(\]\(\s*<?([^)\s>]+)>?(\s+"[^"]*")?\s*\))");
  static const std::regex definition(R"(^\s{0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?)");
  static const std::regex attribute(R"#(\b(?:src|href)\s*=\s*"([^"]+)")#");
  std::vector<Link> links;
  const std::vector<std::string> prose = split_markdown(text).prose;
  for (std::size_t i = 0; i < prose.size(); ++i) {
    const std::string line = without_code_spans(prose[i]);
    for (const std::regex* re : {&inline_link, &definition, &attribute}) {
      for (std::sregex_iterator m(line.begin(), line.end(), *re), end; m != end; ++m) {
        links.push_back({static_cast<int>(i + 1), (*m)[1]});
      }
    }
  }
  return links;
}

// The links of one Markdown file that lead nowhere, as "file:line: target".
// Addresses with a scheme (https:, mailto:) are not followed.
std::vector<std::string> broken_links(const std::filesystem::path& file,
                                      const std::string& shown_as) {
  namespace fs = std::filesystem;
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:|^//");
  const std::string text = read_file(file.string());
  std::vector<std::string> broken;
  for (const Link& link : links_of(text)) {
    if (std::regex_search(link.target, scheme)) continue;
    const auto hash = link.target.find('#');
    const std::string path = link.target.substr(0, hash);
    const fs::path to = path.empty() ? file : file.parent_path() / path;
    bool ok = fs::exists(to);
    if (ok && hash != std::string::npos && to.extension() == ".md") {
      ok = anchors_of(read_file(to.string())).count(link.target.substr(hash + 1)) != 0;
    }
    if (!ok) broken.push_back(shown_as + ":" + std::to_string(link.line) + ": " + link.target);
  }
  return broken;
}

// The Markdown files of the documentation, relative to the source directory.
std::vector<std::string> markdown_files(const std::string& src) {
  std::vector<std::string> files = {"README.md"};
  std::vector<std::string> docs;
  for (const auto& entry : std::filesystem::directory_iterator(src + "/doc")) {
    if (entry.path().extension() == ".md")
      docs.push_back("doc/" + entry.path().filename().string());
  }
  std::sort(docs.begin(), docs.end());
  files.insert(files.end(), docs.begin(), docs.end());
  return files;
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

TEST_F(Examples, EveryCommandOfTheDocumentationRuns) {
  const std::string src = NIMBULINK_SOURCE_DIR;
  const std::vector<Example> readme = markdown_examples(src + "/README.md", "README.md");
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
  for (const std::string& name : markdown_files(src)) {
    if (name == "README.md") continue;
    for (const Example& ex : markdown_examples(src + "/" + name, name)) check(ex);
  }
}

// The checker on a small tree: each broken kind of link is found, and what
// is not a link to follow is left alone.
TEST(DocumentationLinks, CheckerFindsWhatLeadsNowhere) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(testing::TempDir()) / ("nimbulink-links-" + std::to_string(getpid()));
  fs::create_directories(dir / "doc");
  std::ofstream(dir / "doc" / "b.md") << "# Other page\n\n## Its part: one \xE2\x80\x93 two\n";
  std::ofstream(dir / "doc" / "pic.svg") << "<svg/>";
  std::ofstream(dir / "a.md")
      << "# Guide\n"
         "## Repeated\n"
         "## Repeated\n"
         "[ok file](doc/b.md) [ok anchor](doc/b.md#its-part-one--two) [ok here](#guide)\n"
         "![ok image](doc/pic.svg) [ok repeat](#repeated-1) [web](https://example.org/x)\n"
         "[no file](doc/c.md) [no anchor](doc/b.md#missing) [no local](#nowhere)\n"
         "![no image\nacross lines](doc/pic.png) <img src=\"doc/gone.svg\">\n"
         "[ref]: doc/none.md\n"
         "`[in code](doc/zzz.md)`\n"
         "\n"
         "    [indented code](doc/zzz.md)\n"
         "```\n"
         "[fenced code](doc/zzz.md)\n"
         "```\n";
  const std::vector<std::string> expected = {
      "a.md:6: doc/c.md",    "a.md:6: doc/b.md#missing", "a.md:6: #nowhere",
      "a.md:8: doc/pic.png", "a.md:8: doc/gone.svg",     "a.md:9: doc/none.md",
  };
  EXPECT_EQ(broken_links(dir / "a.md", "a.md"), expected);
  fs::remove_all(dir);
}

TEST(DocumentationLinks, EveryRelativeLinkAndImageResolves) {
  const std::string src = NIMBULINK_SOURCE_DIR;
  const std::vector<std::string> files = markdown_files(src);
  EXPECT_GE(files.size(), 2u);
  // The README shows the picture and links to the reports: a checker that
  // finds no link at all is broken itself.
  EXPECT_GE(links_of(read_file(src + "/README.md")).size(), 5u);
  for (const std::string& name : files) {
    EXPECT_EQ(broken_links(std::filesystem::path(src) / name, name), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace nimbulink::test
