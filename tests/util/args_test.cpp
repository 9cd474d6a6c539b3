// Option words, the number grammar, port ranges, white space and UTF-8.
#include "util/args.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/refusal.hpp"

namespace nimbulink::util {
namespace {

// Checks how command-line words become named options and how their text becomes numbers, port
// ranges, trimmed strings and UTF-8 verdicts. Most tests walk a table that pairs an input with its
// expected value or exact refusal text. Option tests go through `parse_words`, or through `parse`
// when the words should be accepted, and then query the resulting `Args`. The tests share just the
// two flag lists, which are never changed, so they can run in any order.
const std::initializer_list<std::string_view> kBrokerFlags = {"verbose"};
// `prefer-ipv6` is a flag in this list alone, so the same words parse differently by mode. At
// namespace scope the arrays behind both lists live as long as the program, so passing copies of
// the lists around is fine.
const std::initializer_list<std::string_view> kEdgeFlags = {"verbose", "prefer-ipv6"};

using test::refusal;

// Keeps the refusal in the result for tests that expect one; `parse` would record it as a test
// failure.
Result<Args> parse_words(const std::vector<std::string>& words, bool edge = false) {
  return Args::parse(words, edge ? kEdgeFlags : kBrokerFlags);
}
// Words the parser accepts.
Args parse(const std::vector<std::string>& words, bool edge = false) {
  // A refusal is recorded but does not stop the test: gtest's ASSERT macros need a void function,
  // so the caller gets an empty `Args` and goes on.
  Result<Args> args = parse_words(words, edge);
  EXPECT_TRUE(args) << refusal(args);
  return args ? *args : Args();
}

TEST(ArgsParse, StoresNamesAndValues) {
  struct Case {
    std::vector<std::string> words;
    bool edge;
    std::map<std::string, std::string> want;
  };
  // The last occurrence of a name wins, whichever form it is written in. An option that is not a
  // flag takes the next word whatever it looks like: `--key --site` stores "--site" under `key`.
  // The split is at the first `=`, so `--key=a=b` keeps "a=b". A bare `--` is an option with an
  // empty name.
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{"--key=a=b"}, false, {{"key", "a=b"}}},
      {{"--key="}, false, {{"key", ""}}},
      {{"--verbose"}, false, {{"verbose", "1"}}},
      {{"--verbose=no"}, false, {{"verbose", "no"}}},
      // Not a flag for the broker: takes the next word as its value.
      {{"--prefer-ipv6", "x"}, false, {{"prefer-ipv6", "x"}}},
      {{"--prefer-ipv6", "--site", "3"}, true, {{"prefer-ipv6", "1"}, {"site", "3"}}},
      {{"--dup", "2", "--dup", "3"}, false, {{"dup", "3"}}},
      {{"--dup=2", "--dup", "3", "--dup=4"}, false, {{"dup", "4"}}},
      {{"--key", "--site"}, false, {{"key", "--site"}}},
      {{"--key", "-x", "--listen", "[::]:1"}, false, {{"key", "-x"}, {"listen", "[::]:1"}}},
      {{"--", "v"}, false, {{"", "v"}}},
      {{"--=v"}, false, {{"", "v"}}},
      {{"--verbose", "--verbose=0"}, false, {{"verbose", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words[0]);
    Args a = parse(c.words, c.edge);
    // The size check catches extra entries, which the lookups below would not notice.
    EXPECT_EQ(a.size(), c.want.size());
    for (const auto& [name, value] : c.want) EXPECT_EQ(a.get(name), value) << name;
  }
}

TEST(ArgsParse, MalformedWordsAreRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string msg;
  };
  // A leading `-x` is refused here although `--key -x` accepts it as a value. In `--dup 1 extra`,
  // the 1 is consumed as a value, so `extra` stands where a name is expected.
  const std::vector<Case> cases = {
      {{"-x"}, "unexpected argument '-x'"},
      {{"x"}, "unexpected argument 'x'"},
      {{""}, "unexpected argument ''"},
      {{"-"}, "unexpected argument '-'"},
      {{"--dup", "1", "extra"}, "unexpected argument 'extra'"},
      {{"--"}, "-- needs a value"},
      {{"--dup"}, "--dup needs a value"},
      {{"--key", "k", "--site"}, "--site needs a value"},
      // Parsing comes before the name check, so a misspelt last word needs a value.
      {{"--verbos"}, "--verbos needs a value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(parse_words(c.words)), c.msg);
  }
}

TEST(ArgsAccess, GetReqFlag) {
  Args a = parse({"--key", "", "--verbose=0", "--site", "7"});
  // An empty value is still present, which differs from the `nullopt` of a missing name.
  EXPECT_EQ(a.get("key"), "");
  EXPECT_EQ(a.get("missing"), std::nullopt);
  EXPECT_EQ(refusal(a.req("site")), "(accepted)");
  EXPECT_EQ(*a.req("site"), "7");
  EXPECT_TRUE(a.flag("verbose"));  // any value turns a flag on
  // `key` is outside the flag list and its value is empty, yet `flag` reports true because the
  // name is present.
  EXPECT_TRUE(a.flag("key"));
  EXPECT_FALSE(a.flag("prefer-ipv6"));
  EXPECT_EQ(refusal(a.req("broker")), "missing --broker");
}

TEST(ArgsAccess, CheckKnown) {
  // The result holds a refusal when a name is unknown, so false means that all names passed.
  EXPECT_FALSE(parse({"--listen", "1.2.3.4:5", "--dup", "2", "--verbose"})
                   .check_known({"listen", "key", "key-file", "stats", "verbose", "dup"}));
  EXPECT_FALSE(parse({}).check_known({}));
  // With the broker's flags `--prefer-ipv6` consumes "x"; as a flag it would leave "x" to be
  // refused by the parser before this check.
  EXPECT_EQ(refusal(parse({"--prefer-ipv6", "x", "--dup", "1"})
                        .check_known({"listen", "key", "key-file", "stats", "verbose", "dup"})),
            "unknown option --prefer-ipv6");
  EXPECT_EQ(refusal(parse({"--", "x"}).check_known({"dup"})), "unknown option --");
  // Names compare byte for byte.
  EXPECT_EQ(refusal(parse({"--Dup", "1"}).check_known({"dup"})), "unknown option --Dup");
}

TEST(NumberGrammar, ParseUnsigned) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  const uint64_t u64 = UINT64_MAX;
  // The maximum is inclusive, and overflow has to be detected rather than wrapped: in 64 bits
  // 18446744073709551616 would become 0. Leading zeros do not count towards a length limit, so the
  // 24-digit text still fits. One plus sign is allowed, but no minus, not even for zero.
  const std::vector<Case> cases = {
      {"0", u64, 0},
      {"+5", u64, 5},
      {"+0", u64, 0},
      {"007", u64, 7},
      {"18446744073709551615", u64, u64},
      {"000018446744073709551615", u64, u64},
      {"18446744073709551616", u64, std::nullopt},
      {"99999999999999999999", u64, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"7", 5, std::nullopt},
      {"", u64, std::nullopt},
      {"+", u64, std::nullopt},
      {"++5", u64, std::nullopt},
      {"-1", u64, std::nullopt},
      {"-0", u64, std::nullopt},
      {" 5", u64, std::nullopt},
      {"5 ", u64, std::nullopt},
      {"1.5", u64, std::nullopt},
      {"0x10", u64, std::nullopt},
      {"1e3", u64, std::nullopt},
      {"\xef\xbc\x95", u64, std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << c.text;
}

TEST(NumberGrammar, NumByWidth) {
  Args a = parse({"--dup", "+3", "--site", "255", "--stats", "0", "--ping-ms=0010"});
  EXPECT_EQ(*a.num<uint32_t>("dup", 1), 3u);
  EXPECT_EQ(*a.num<uint8_t>("site", 0), 255);
  EXPECT_EQ(*a.num<uint64_t>("stats", 60), 0u);
  // Leading zeros do not mean octal: 0010 is 10, not 8.
  EXPECT_EQ(*a.num<uint64_t>("ping-ms", 500), 10u);
  EXPECT_EQ(*a.num<uint64_t>("dead-ms", 3000), 3000u);

  // The target type sets the limit. Narrowing 256 to eight bits would silently give site 0.
  EXPECT_EQ(refusal(parse({"--site", "256"}).num<uint8_t>("site", 0)), "bad value for --site: 256");
  EXPECT_EQ(refusal(parse({"--dup", "4294967296"}).num<uint32_t>("dup", 1)),
            "bad value for --dup: 4294967296");
  // The message repeats the raw value, hence two spaces before the 1.
  EXPECT_EQ(refusal(parse({"--dup", " 1"}).num<uint32_t>("dup", 1)), "bad value for --dup:  1");
  // The default stands in for an absent option, not for an empty value.
  EXPECT_EQ(refusal(parse({"--stats="}).num<uint64_t>("stats", 60)), "bad value for --stats: ");
}

// Both modes clamp --dup to 1..5 the same way.
TEST(NumberGrammar, DupIsClampedToOneToFive) {
  const std::pair<std::vector<std::string>, uint32_t> cases[] = {
      {{}, 1},
      {{"--dup", "0"}, 1},
      {{"--dup", "1"}, 1},
      {{"--dup", "5"}, 5},
      {{"--dup", "6"}, 5},
      {{"--dup", "4294967295"}, 5},
  };
  for (const auto& [words, want] : cases) {
    const Result<uint32_t> dup = dup_option(parse(words));
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(dup) << refusal(dup);
    EXPECT_EQ(*dup, want);
  }
  // The number grammar applies before the clamp, so -1 is refused rather than raised to 1.
  EXPECT_EQ(refusal(dup_option(parse({"--dup", "-1"}))), "bad value for --dup: -1");
}

TEST(PortRange, Parse) {
  struct Case {
    const char* text;
    std::optional<Range> want;
  };
  // White space may surround either number but not split one. A single port gives equal ends; port
  // 0, reversed ends and a missing side are refused. Some literals are cut in two because a hex
  // escape swallows all hex digits after it: `\x80` followed directly by 5010 would be read as one
  // escape.
  const std::vector<Case> cases = {
      {"5000-5010", Range{5000, 5010}},
      {"7", Range{7, 7}},
      {"1-65535", Range{1, 65535}},
      {"65535", Range{65535, 65535}},
      {" 5000 - 5010 ", Range{5000, 5010}},
      // Unicode white space: tab, no-break space, ideographic space, line feed.
      {"\t5000\xc2\xa0-\xe3\x80\x80"
       "5010\n",
       Range{5000, 5010}},
      {"+5-+6", Range{5, 6}},
      {"0005-0006", Range{5, 6}},
      {"0-10", std::nullopt},
      {"0", std::nullopt},
      {"10-5", std::nullopt},
      {"5000-", std::nullopt},
      {"-5000", std::nullopt},
      {"5000-5010-5020", std::nullopt},
      {"5000-70000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"a-b", std::nullopt},
      {"50 00-5010", std::nullopt},
      // A zero-width space is not white space.
      {"\xe2\x80\x8b"
       "5000-5010",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Range::parse(c.text), c.want) << c.text;
}

TEST(PortRange, DisplayAndContains) {
  Range r{5000, 5010};
  EXPECT_EQ(r.to_string(), "5000-5010");
  EXPECT_EQ((Range{7, 7}).to_string(), "7-7");
  // Both ends belong to the range: 5010 - 5000 + 1 = 11.
  EXPECT_EQ(r.count(), 11u);
  EXPECT_EQ((Range{1, 65535}).count(), 65535u);
  EXPECT_TRUE(r.contains(5000));
  EXPECT_TRUE(r.contains(5010));
  EXPECT_FALSE(r.contains(4999));
  EXPECT_FALSE(r.contains(5011));
}

TEST(Text, TrimWhiteSpace) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Trimming has to compare whole characters, not bytes: U+200A and U+200B differ in the last byte
  // alone, yet just the first is removed. A lone 0x85 stays, as it means U+0085 only after 0xC2.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"a b\tc", "a b\tc"},  // inside stays
      {"   ", ""},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
      {"\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9", "x"},
      {"\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80y\xe3\x80\x80", "y"},
      // Not white space: zero-width space U+200B, Mongolian vowel separator U+180E.
      {"\xe2\x80\x8bz\xe1\xa0\x8e", "\xe2\x80\x8bz\xe1\xa0\x8e"},
      {"\xc3\xa9 ", "\xc3\xa9"},  // a two-byte letter before the space stays whole
      // Malformed bytes are not white space and stop the trimming.
      {" \xff ", "\xff"},
      {"a\x85", "a\x85"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.want) << c.text;
}

TEST(Text, ValidUtf8) {
  struct Case {
    std::string text;
    bool want;
  };
  // Several rows sit on either side of a limit: ED 9F BF passes and ED A0 80 fails, so the range
  // of the second byte depends on the first. C0 AF would decode to 0x2F, which fits in one byte.
  // The row with a NUL passes its length, because a plain literal would end at "a".
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9\xe2\x80\x93\xf0\x9f\x98\x80", true},  // é – 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xed\x9f\xbf", true},                          // U+D7FF
      {std::string("a\0b", 3), true},
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},
      {"\xe2\x80", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3\x28", false},          // continuation missing
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace nimbulink::util
