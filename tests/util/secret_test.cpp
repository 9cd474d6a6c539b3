// Where the secret comes from, how it is cleaned up, and when there is none.
#include "util/sys/secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/refusal.hpp"

namespace nimbulink::util {
namespace {

// Checks which secret load_secret picks from a key file, the --key option and the NIMBULINK_KEY
// variable, and the exact text of its refusals. The tests share a fixture that hides any inherited
// variable and makes a scratch directory beforehand, then removes the files and puts the variable
// back. Loading consumes the variable, so a test that needs it sets it again before the next call.
const std::string kHexKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char* kNoKey = "no key: use --key-file FILE, --key SECRET or NIMBULINK_KEY";
const char* kTooShort = "key must be at least 16 characters (use `nimbulink genkey`)";

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before unsetenv, because the pointer from getenv belongs
    // to the environment. An inherited key left in place would make the NoKey test find one.
    if (const char* v = std::getenv("NIMBULINK_KEY")) saved_env_ = v;
    unsetenv("NIMBULINK_KEY");
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/nimbulink-secret-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the files go first. A file created without going
    // through file() would keep the directory from being removed.
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
    if (saved_env_)
      setenv("NIMBULINK_KEY", saved_env_->c_str(), 1);
    else
      unsetenv("NIMBULINK_KEY");
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test loads the path. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }

  // The parse result is dereferenced unchecked, so the words must form a valid command line.
  static Args args(const std::vector<std::string>& words) { return *Args::parse(words, {}); }

  std::string dir_;
  std::vector<std::string> files_;
  // Empty means the variable was not set at all, which TearDown restores differently from a
  // variable set to an empty string.
  std::optional<std::string> saved_env_;
};

TEST_F(SecretTest, KeyFileFromGenkey) {
  std::string path = file("key", kHexKey + "\n");
  EXPECT_EQ(*load_secret(args({"--key-file", path})), kHexKey);
}

TEST_F(SecretTest, Precedence) {
  std::string path = file("key", "  from-the-key-file-secret\n");
  setenv("NIMBULINK_KEY", "from-the-environment-secret", 1);
  // The file wins over a valid --key and the environment.
  EXPECT_EQ(*load_secret(args({"--key", "from-the-option-secret", "--key-file", path})),
            "from-the-key-file-secret");
  // The option wins over the environment.
  setenv("NIMBULINK_KEY", "from-the-environment-secret", 1);
  EXPECT_EQ(*load_secret(args({"--key", "from-the-option-secret"})), "from-the-option-secret");
  setenv("NIMBULINK_KEY", "from-the-environment-secret", 1);
  EXPECT_EQ(*load_secret(args({})), "from-the-environment-secret");
}

// Whatever the source, the variable does not outlive the loading: its value
// is overwritten where it lies and the variable removed.
TEST_F(SecretTest, TheVariableIsGoneAfterLoading) {
  // The three rounds cover the variable as the source, the variable passed over for an option, and
  // a load refused because the option is too short.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"--key", "from-the-option-secret"}, {"--key", "short"}}) {
    setenv("NIMBULINK_KEY", "from-the-environment-secret", 1);
    // Taken before loading, since a lookup afterwards gives null. It is the way to look at the old
    // storage itself.
    const char* value = std::getenv("NIMBULINK_KEY");
    (void)load_secret(args(words));
    EXPECT_EQ(std::getenv("NIMBULINK_KEY"), nullptr);
    // The explicit length of 4 makes the string hold NUL bytes instead of stopping at the first,
    // so the former \"from\" must read as four zeros.
    EXPECT_EQ(std::string(value, 4), std::string(4, '\0'));
  }
}

TEST_F(SecretTest, TrimsUnicodeWhiteSpaceOnly) {
  // Ideographic space and no-break space around, tab and space inside.
  EXPECT_EQ(*load_secret(args({"--key", "\xe3\x80\x80 inner\tspace stays \xc2\xa0\n"})),
            "inner\tspace stays");
  setenv("NIMBULINK_KEY", "\t 0123456789abcdef \r\n", 1);
  EXPECT_EQ(*load_secret(args({})), "0123456789abcdef");
}

TEST_F(SecretTest, MinimumLengthInBytes) {
  EXPECT_EQ(*load_secret(args({"--key", "  0123456789abcdef  "})), "0123456789abcdef");
  // Eight two-byte letters are 16 bytes.
  const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  EXPECT_EQ(*load_secret(args({"--key", accents})), accents);

  // Seventeen bytes as typed but fifteen once trimmed, so the length has to be measured after
  // trimming.
  EXPECT_EQ(test::refusal(load_secret(args({"--key", " 0123456789abcde "}))), kTooShort);
  // An empty option still counts as a key that was given: the refusal is about length, not about a
  // missing key. The variable holding only spaces below behaves the same way.
  EXPECT_EQ(test::refusal(load_secret(args({"--key="}))), kTooShort);
  setenv("NIMBULINK_KEY", "     ", 1);
  EXPECT_EQ(test::refusal(load_secret(args({}))), kTooShort);
  EXPECT_EQ(test::refusal(load_secret(args({"--key-file", file("short", "short\n")}))), kTooShort);
}

TEST_F(SecretTest, KeyFileErrors) {
  const std::string missing = dir_ + "/does-not-exist";
  // The file is the only source once named, even with a valid --key beside it.
  EXPECT_EQ(test::refusal(load_secret(args({"--key-file", missing, "--key", kHexKey}))),
            "cannot read key file " + missing + ": No such file or directory (os error 2)");
  // The byte 0xff cannot occur in UTF-8, so the file is refused although the 64 characters before
  // it would do as a key.
  std::string bad = file("bad", kHexKey + "\xff\n");
  EXPECT_EQ(test::refusal(load_secret(args({"--key-file", bad}))),
            "cannot read key file " + bad + ": stream did not contain valid UTF-8");
  EXPECT_EQ(test::refusal(load_secret(args({"--key-file", dir_}))),
            "cannot read key file " + dir_ + ": Is a directory (os error 21)");
}

TEST_F(SecretTest, NoKey) {
  EXPECT_EQ(test::refusal(load_secret(args({}))), kNoKey);
  // A variable that is not valid UTF-8 is treated as absent, so the answer is the missing-key
  // text, whereas a key file with the same byte gets a message of its own.
  setenv("NIMBULINK_KEY", "0123456789abcdef\xff", 1);
  EXPECT_EQ(test::refusal(load_secret(args({}))), kNoKey);
}

}  // namespace
}  // namespace nimbulink::util
