/*
 * Feeds command-line words through the two stages a start-up uses, splitting them into named
 * arguments and turning those into Options, and compares the outcome with exact refusal texts or
 * configuration values. Both tests start from one valid command line, which helpers extend or
 * shorten by one option, so a case differs from a working start only in what it names. Refusals
 * pin which complaint wins when several apply; the rest pins defaults, clamping and the timeout
 * computed from other options.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge/loop/options.hpp"
#include "support/refusal.hpp"

namespace nimbulink::edge {
namespace {

using namespace std::chrono_literals;

// Name and value alternate strictly, because without() walks this list in steps of two; a lone
// flag here would shift the pairs after it.
const std::vector<std::string> kValid = {"--broker", "127.0.0.1:40000",  "--site",    "3",
                                         "--key",    "0123456789abcdef", "--capture", "5000-5010",
                                         "--inject", "6000-6010"};

// The two listed names are flags that take no value, so the word after them is not consumed. A
// refusal from either stage comes back the same way, which lets one table cover unknown options
// and bad values.
util::Result<Options> parse_words(std::vector<std::string> words) {
  util::Result<util::Args> args = util::Args::parse(words, {"verbose", "prefer-ipv6"});
  if (!args) return args.error();
  return parse_options(*args);
}
// For words expected to parse: the result is dereferenced even after the expectation has failed,
// so refusals belong in parse_words().
Options parse(std::vector<std::string> words) {
  util::Result<Options> opts = parse_words(std::move(words));
  EXPECT_TRUE(opts) << test::refusal(opts);
  return *opts;
}

// Appending repeats an option already in kValid, and the later one counts: with --site 256 added
// after --site 3, the refusal is about 256.
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> w = kValid;
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

std::vector<std::string> without(const std::string& name) {
  std::vector<std::string> w;
  for (std::size_t i = 0; i < kValid.size(); i += 2) {
    if (kValid[i] != name) w.insert(w.end(), {kValid[i], kValid[i + 1]});
  }
  return w;
}

struct Refusal {
  std::vector<std::string> words;
  std::string message;
};

TEST(EdgeOptions, RefusalsInStartUpOrder) {
  // A key in the environment would satisfy the second case, which expects the refusal for having
  // none.
  unsetenv("NIMBULINK_KEY");
  const Refusal cases[] = {
      // An unknown option comes first, then the key, then the required options.
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--site", "3"}, "no key: use --key-file FILE, --key SECRET or NIMBULINK_KEY"},
      {without("--broker"), "missing --broker"},
      {without("--site"), "--site must be 1..255 (unique per edge)"},
      {with({"--site", "0"}), "--site must be 1..255 (unique per edge)"},
      {with({"--site", "256"}), "bad value for --site: 256"},
      {with({"--site", "-1"}), "bad value for --site: -1"},
      {without("--capture"), "missing --capture"},
      {without("--inject"), "missing --inject"},
      {with({"--capture", "6000-"}), "bad port range 6000-"},
      {with({"--capture", "10-5"}), "bad port range 10-5"},
      {with({"--inject", " 0 - 10"}), "bad port range  0 - 10"},
      {with({"--inject", "5010-5020"}),
       "--capture 5000-5010 overlaps --inject 5010-5020: this would create a broadcast loop"},
      {with({"--mode", "Relay"}), "bad --mode Relay (relay | p2p | both)"},
      {with({"--bind", "::"}), "bad --bind: invalid IPv4 address syntax"},
      {with({"--bind", "localhost"}), "bad --bind: invalid IPv4 address syntax"},
      {with({"--bcast", "1.2.3"}), "bad --bcast: invalid IPv4 address syntax"},
      {with({"--inject-bind", "0.0.0.0"}), "bad --inject-bind: invalid socket address syntax"},
      {with({"--dup", "x"}), "bad value for --dup: x"},
      {with({"--ping-ms", "1.5"}), "bad value for --ping-ms: 1.5"},
      {with({"--dead-ms", ""}), "bad value for --dead-ms: "},
      {with({"--stats", "-1"}), "bad value for --stats: -1"},
      {with({"--punch-ttl", "4294967296"}), "bad value for --punch-ttl: 4294967296"},
      // A bad --mode is reported before a bad --dup.
      {with({"--dup", "x", "--mode", "x"}), "bad --mode x (relay | p2p | both)"},
  };
  for (const Refusal& c : cases) {
    EXPECT_EQ(test::refusal(parse_words(c.words)), c.message);
  }
}

TEST(EdgeOptions, DefaultsClampsAndDerivedTimeout) {
  // kValid sets none of the options checked below except --site, so these are the built-in
  // defaults.
  Config d = parse(kValid).config;
  EXPECT_EQ(d.site, 3);
  EXPECT_EQ(d.mode, Mode::P2p);
  EXPECT_EQ(d.bind, (util::Ipv4{0, 0, 0, 0}));
  EXPECT_EQ(d.bcast, (util::Ipv4{192, 168, 1, 255}));
  EXPECT_EQ(d.inject_bind, util::SockAddr::v4({0, 0, 0, 0}, 0));
  EXPECT_EQ(d.dup, 1u);
  EXPECT_EQ(d.ping_every, 500ms);
  EXPECT_EQ(d.dead_after, 3000ms);
  EXPECT_EQ(d.direct_timeout, 1500ms);
  EXPECT_EQ(d.stats_secs, 60u);
  EXPECT_EQ(d.punch_ttl, 5u);
  EXPECT_FALSE(d.verbose);

  // Words to add, and the values expected once limits have been applied.
  struct Case {
    std::vector<std::string> extra;
    uint32_t dup;
    util::Duration ping, dead, direct;
    uint32_t punch_ttl;
  };
  // Out-of-range numbers are clamped, not refused: dup to 1..5, punch_ttl to at most 32, ping to
  // at least 50 ms, dead to at least 500 ms. The direct timeout matches the larger of three pings
  // and half of dead, taken after clamping: 10 and 100 become 50 and 500, giving max(150, 250) =
  // 250 ms, while 400 and 1000 give max(1200, 500) = 1200 ms.
  const Case cases[] = {
      {{"--dup", "0"}, 1, 500ms, 3000ms, 1500ms, 5},
      {{"--dup", "9", "--punch-ttl", "200"}, 5, 500ms, 3000ms, 1500ms, 32},
      {{"--dup", "+3", "--punch-ttl", "0"}, 3, 500ms, 3000ms, 1500ms, 0},
      {{"--ping-ms", "10", "--dead-ms", "100"}, 1, 50ms, 500ms, 250ms, 5},
      {{"--ping-ms", "400", "--dead-ms", "1000"}, 1, 400ms, 1000ms, 1200ms, 5},
      {{"--ping-ms", "100", "--dead-ms", "3000"}, 1, 100ms, 3000ms, 1500ms, 5},
  };
  for (const Case& c : cases) {
    Config got = parse(with(c.extra)).config;
    EXPECT_EQ(got.dup, c.dup);
    EXPECT_EQ(got.ping_every, c.ping);
    EXPECT_EQ(got.dead_after, c.dead);
    EXPECT_EQ(got.direct_timeout, c.direct);
    EXPECT_EQ(got.punch_ttl, c.punch_ttl);
  }

  // A flag counts by being present, so --verbose=0 still turns it on. A leading plus is accepted
  // in numbers, and a zero --stats is kept as zero.
  Config o = parse(with({"--site", "+7", "--mode", "both", "--verbose=0", "--prefer-ipv6",
                         "--inject-bind", "[::]:0", "--stats", "0"}))
                 .config;
  EXPECT_EQ(o.site, 7);
  EXPECT_EQ(o.mode, Mode::Both);
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.prefer_ipv6);
  EXPECT_TRUE(o.inject_bind.is_v6());
  EXPECT_EQ(o.stats_secs, 0u);
}

}  // namespace
}  // namespace nimbulink::edge
