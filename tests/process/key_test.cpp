// The key in a running process: no copy of its text is left in the broker's
// or the edge's memory, in its command line or in its environment, however it
// was given, and of its key schedule only the core's copy; the process cannot
// be dumped; and key files that are no regular file of a sane size are the
// ordinary key error, at once.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "proto/auth.hpp"
#include "support/process.hpp"

namespace nimbulink {
namespace {

using test::Child;
using test::Millis;

constexpr Millis kWait{5000};
const std::string kKey = "6b65792d746578742d6f662d746865-memory-scan-0123456789abcdef0123";
const std::string kFirstKey = "an-earlier-key-on-the-same-command-line-0123456789abcdef";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count_in(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Copies of `text` in the readable memory of `pid` (as root: a process that
// is not dumpable is closed to its own user), read in pieces that overlap by
// the text's length. Mappings of a gigabyte or more are a sanitizer's
// shadow, which holds no data.
std::size_t copies_in_memory(pid_t pid, const std::string& text) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream maps(dir + "/maps");
  std::ifstream mem(dir + "/mem", std::ios::binary);
  std::size_t copies = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, name;
    fields >> range >> perms >> offset >> dev >> inode >> name;
    if (perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
    const uint64_t lo = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t hi = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (hi - lo >= (uint64_t{1} << 30)) continue;
    constexpr uint64_t kPiece = 1 << 20;
    for (uint64_t at = lo; at < hi; at += kPiece) {
      const uint64_t end = std::min(hi, at + kPiece + text.size() - 1);
      std::string bytes(end - at, '\0');
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(at));
      mem.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<std::size_t>(mem.gcount()));
      copies += count_in(bytes, text);
    }
  }
  return copies;
}

class KeyInMemory : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: reading another process's memory needs root";
    char tmpl[] = "/tmp/nimbulink-key-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    unlink((dir_ + "/key").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_P(KeyInMemory, NoCopyOfTheKeyTextStays) {
  const std::string how = GetParam();
  const std::string mode = how.substr(0, how.find(' '));
  const std::string source = how.substr(how.find(' ') + 1);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's runtime reads the environment into a buffer of its own
  // before the program starts.
  if (source == "environment")
    GTEST_SKIP() << "skipped: the sanitizer keeps a copy of the environment";
#endif
#ifdef NIMBULINK_EMULATED
  // The emulator holds the command line and the environment it was given,
  // in its own memory and in /proc/PID/cmdline, apart from the program's.
  if (source != "file")
    GTEST_SKIP() << "skipped: under emulation the emulator keeps its own copy of the command line"
                    " and the environment";
#endif
  std::vector<std::string> args = {mode};
  if (mode == "broker") {
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--stats", "0"});
  } else {
    args.insert(args.end(), {"--broker", "127.0.0.1:9", "--site", "3", "--capture", "48650-48651",
                             "--inject", "48660-48661", "--bind", "127.0.0.1", "--bcast",
                             "127.255.255.255", "--stats", "0"});
  }
  test::Command cmd = test::nimbulink(args);
  if (source == "file") {
    const std::string path = dir_ + "/key";
    std::ofstream(path) << kKey << "\n";
    chmod(path.c_str(), 0600);
    cmd.args.insert(cmd.args.end(), {"--key-file", path});
  } else if (source == "option") {
    cmd.args.insert(cmd.args.end(), {"--key", kKey});
  } else if (source == "option=") {
    cmd.args.push_back("--key=" + kKey);
  } else if (source == "option twice") {
    // The last one counts; the first must go as well.
    cmd.args.insert(cmd.args.end(), {"--key", kFirstKey, "--key=" + kKey});
  } else {
    cmd.set_env.push_back({"NIMBULINK_KEY", kKey});
  }
  if (source != "environment") cmd.unset_env.push_back("NIMBULINK_KEY");
  // Text the scan must find, to show that it reads what the process holds.
  const std::string sentinel = "memory-scan-sentinel-" + std::string(20, 's');
  cmd.set_env.push_back({"NIMBULINK_SCAN_SENTINEL", sentinel});
  Child child(cmd);
  ASSERT_TRUE(child.wait_for_stderr(mode == "broker" ? "broker listening" : "edge site 3", kWait))
      << child.stderr_text();

  EXPECT_EQ(copies_in_memory(child.pid(), kKey), 0u);
  EXPECT_EQ(copies_in_memory(child.pid(), kFirstKey), 0u);
  EXPECT_GT(copies_in_memory(child.pid(), sentinel), 0u);
  // The key schedule the key becomes: one copy, the core's own. (The
  // sanitizer keeps the frames of returned functions in a heap of its own,
  // and with them the start-up's temporary.)
#ifndef __SANITIZE_ADDRESS__
  const proto::Auth schedule(kKey);
  EXPECT_EQ(copies_in_memory(child.pid(), std::string(reinterpret_cast<const char*>(&schedule),
                                                      sizeof schedule)),
            1u);
#endif
  const std::string proc = "/proc/" + std::to_string(child.pid());
  EXPECT_EQ(count_in(read_file(proc + "/cmdline"), kKey), 0u);
  EXPECT_EQ(count_in(read_file(proc + "/cmdline"), kFirstKey), 0u);
  EXPECT_EQ(count_in(read_file(proc + "/environ"), kKey), 0u);
  child.kill();
}

// Not dumpable: no core file, and the process's memory is closed to other
// processes of its user; its /proc files belong to root.
TEST(KeyProcess, IsNotDumpable) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: running as another user needs root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "skipped: no setpriv";
#ifdef NIMBULINK_EMULATED
  GTEST_SKIP() << "skipped: under emulation /proc/PID is the emulator's, not the program's";
#endif
  test::Command cmd = test::nimbulink({"broker", "--listen", "127.0.0.1:0", "--key", kKey});
  cmd.args.insert(cmd.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", cmd.path});
  cmd.path = "/usr/bin/setpriv";
  Child child(cmd);
  ASSERT_TRUE(child.wait_for_stderr("broker listening", kWait)) << child.stderr_text();
  const std::string proc = "/proc/" + std::to_string(child.pid());
  EXPECT_NE(read_file(proc + "/status").find("Uid:\t65534"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((proc + "/mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // And its command line shows the key overwritten.
  EXPECT_NE(read_file(proc + "/cmdline").find(std::string(kKey.size(), 'x')), std::string::npos);
  child.kill();
}

// A key file must be a regular file of at most 64 KiB: anything else is the
// ordinary key error with status 2, at once (a FIFO used to hang start-up,
// /dev/zero to end in an uncaught bad_alloc).
TEST(KeyFile, WhatIsNoKeyFileIsTheKeyError) {
  char tmpl[] = "/tmp/nimbulink-keyfile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, fifo = dir + "/fifo", big = dir + "/big";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(big) << std::string(64 * 1024, 'k') << "x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir, "Is a directory (os error 21)"},
      {big, "larger than 64 KiB"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    Child child(test::nimbulink({"broker", "--listen", "127.0.0.1:0", "--key-file", path}));
    const test::ExitStatus st = child.wait(kWait);
    EXPECT_TRUE(st.exited && st.code == 2) << child.stderr_text();
    EXPECT_EQ(child.stderr_text(), "error: cannot read key file " + path + ": " + why + "\n");
  }
  unlink(fifo.c_str());
  unlink(big.c_str());
  rmdir(dir.c_str());
}

// A key file that group or others can read: one warning naming it and its
// mode, and the broker still starts; a private one: none.
TEST(KeyFile, ReadableByOthersIsWarnedAbout) {
  char tmpl[] = "/tmp/nimbulink-keyfile-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/key";
  std::ofstream(path) << kKey << "\n";
  for (mode_t mode : {0644, 0640, 0600, 0400}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    Child child(test::nimbulink({"broker", "--listen", "127.0.0.1:0", "--key-file", path}));
    ASSERT_TRUE(child.wait_for_stderr("broker listening", kWait)) << child.stderr_text();
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    const std::string warning = " WARNING: key file " + path +
                                " can be read by group or others (mode " + octal +
                                "); make it private: chmod 600 " + path;
    EXPECT_EQ(count_in(child.stderr_text(), warning), (mode & 044) != 0 ? 1u : 0u)
        << child.stderr_text();
    EXPECT_EQ(count_in(child.stderr_text(), "WARNING"), (mode & 044) != 0 ? 1u : 0u);
    child.kill();
  }
  unlink(path.c_str());
  rmdir(tmpl);
}

INSTANTIATE_TEST_SUITE_P(Sources, KeyInMemory,
                         ::testing::Values("broker file", "broker option", "broker option=",
                                           "broker option twice", "broker environment", "edge file",
                                           "edge option", "edge option twice", "edge environment"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == ' ' || c == '=') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace nimbulink
