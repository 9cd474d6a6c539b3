// The command line of both modes, as main hands it over: the words parsed
// into options and checked into a configuration. Either the parse refuses
// with the one line of a refusal, or the configuration keeps its clamps and,
// written back as options, parses to the same configuration and key.
//
// Input: a first line whose first byte picks the mode (even: broker, odd:
// edge, so "broker" and "edge" read as such), then one word per line.
#include <cstdlib>
#include <string>
#include <vector>

#include "broker/loop/options.hpp"
#include "edge/loop/options.hpp"
#include "fuzz/support.hpp"
#include "util/args.hpp"
#include "util/log.hpp"

namespace {

using namespace nimbulink;
using fuzz::check;

// Both the value put into the environment below and the fallback in `key_text`; the two must stay
// the same text, or the round trip would compare different keys.
constexpr const char* kEnvKey = "a key from the environment, long enough";

// Every parse below runs with a key in the environment.
const bool kReady = [] {
  // The last argument makes this replace a key already set in the caller's environment, so a run
  // does not depend on the shell it starts from.
  setenv("NIMBULINK_KEY", kEnvKey, 1);
  return true;
}();

// What start-up would print: one line, "error: " and the message.
void check_refusal(const util::Error& e) {
  check(!e.message.empty() && e.message.find('\n') == std::string::npos,
        "a refusal is one line of text");
}

// Accepted options, written back, must be accepted again.
template <typename Options, typename Parse>
Options accepted_again(const std::vector<std::string>& words,
                       std::initializer_list<std::string_view> flags, Parse parse) {
  // `flags` must name the same bare words as the first parse in `LLVMFuzzerTestOneInput`, since
  // the writers emit those without a value.
  util::Result<util::Args> args = util::Args::parse(words, flags);
  check(static_cast<bool>(args), "accepted options, written back, are words the parser takes");
  util::Result<Options> opts = parse(*args);
  check(static_cast<bool>(opts), "accepted options, written back, are accepted again");
  return std::move(*opts);
}

// Drops the first line, which only picks the mode, and splits the rest at newlines.
// "edge\n--site=3\n\n--dup=2" gives "--site=3", an empty word and "--dup=2". Text without a
// newline gives no words, and a newline at the very end adds no empty one.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return words;
  text.remove_prefix(first + 1);
  while (!text.empty()) {
    // Without a further newline `find` returns npos, so the minimum makes the last word run to the
    // end of the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    words.emplace_back(text.substr(0, end));
    // Skips the word and its newline. The last word may have none, and `remove_prefix` past the
    // end is undefined, hence the bound.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return words;
}

// Compares keys by what they compute: both hash the same fixed probe, and equal 32-byte results
// are taken as equal keys.
bool same_key(const proto::Auth& a, const proto::Auth& b) {
  static constexpr uint8_t kProbe[] = {'p', 'r', 'o', 'b', 'e'};
  uint8_t x[32], y[32];
  a.hmac(kProbe, x);
  b.hmac(kProbe, y);
  return std::equal(x, x + 32, y);
}

// The key text as the parse took it: --key, or the environment.
std::string key_text(const util::Args& args) {
  return args.get("key").value_or(kEnvKey);
}

std::string_view mode_word(edge::Mode m) {
  switch (m) {
    case edge::Mode::Relay:
      return "relay";
    case edge::Mode::P2p:
      return "p2p";
    case edge::Mode::Both:
      return "both";
  }
  return "";
}

// Writes the values as they stand in the configuration, after clamping, not as the input spelled
// them. The key comes in separately because it is held outside the configuration. `direct_timeout`
// has no word here; it has to come out of the other intervals again.
std::vector<std::string> edge_words(const edge::Config& c, const std::string& key) {
  using util::cat;
  std::vector<std::string> w = {
      cat("--broker=", c.broker),
      cat("--site=", c.site),
      cat("--key=", key),
      cat("--capture=", c.capture.to_string()),
      cat("--inject=", c.inject.to_string()),
      cat("--mode=", mode_word(c.mode)),
      cat("--bind=", util::to_string(c.bind)),
      cat("--bcast=", util::to_string(c.bcast)),
      cat("--inject-bind=", util::to_string(c.inject_bind)),
      cat("--dup=", c.dup),
      cat("--ping-ms=", util::whole_millis(c.ping_every)),
      cat("--dead-ms=", c.dead_after_ms()),
      cat("--stats=", c.stats_secs),
      cat("--punch-ttl=", c.punch_ttl),
  };
  // Flags carry no value, so a false one is expressed by leaving the word out.
  if (c.verbose) w.emplace_back("--verbose");
  if (c.prefer_ipv6) w.emplace_back("--prefer-ipv6");
  return w;
}

// Includes `direct_timeout`, which `edge_words` does not write, so the second parse must derive
// the same value.
bool same(const edge::Config& a, const edge::Config& b) {
  return a.site == b.site && a.broker == b.broker && a.capture == b.capture &&
         a.inject == b.inject && a.mode == b.mode && a.bind == b.bind && a.bcast == b.bcast &&
         a.inject_bind == b.inject_bind && a.dup == b.dup && a.ping_every == b.ping_every &&
         a.dead_after == b.dead_after && a.direct_timeout == b.direct_timeout &&
         a.stats_secs == b.stats_secs && a.verbose == b.verbose && a.prefer_ipv6 == b.prefer_ipv6 &&
         a.punch_ttl == b.punch_ttl;
}

void check_clamps(const edge::Config& c) {
  check(c.site != 0, "an edge's site is 1..255");
  check(c.capture.lo >= 1 && c.capture.lo <= c.capture.hi && c.inject.lo >= 1 &&
            c.inject.lo <= c.inject.hi,
        "port ranges are 1 <= lo <= hi");
  // One range must end before the other begins. 5000-5003 with 6000-6009 passes as 5003 < 6000;
  // 5000-5003 with 5003-5010 shares a port and fails both tests.
  check(c.capture.hi < c.inject.lo || c.inject.hi < c.capture.lo,
        "capture and inject ranges never overlap");
  check(c.dup >= 1 && c.dup <= 5, "--dup is clamped to 1..5");
  check(c.ping_every >= std::chrono::milliseconds(50) &&
            c.dead_after >= std::chrono::milliseconds(500) &&
            c.dead_after <= std::chrono::milliseconds(edge::kMaxIntervalMs) &&
            c.ping_every <= std::chrono::milliseconds(edge::kMaxIntervalMs),
        "the intervals are clamped");
  // Half the dead time, but at least three ping intervals. With 3000 ms dead and 1000 ms ping that
  // is max(1500, 3000) = 3000 ms.
  check(c.direct_timeout == std::max(c.dead_after / 2, 3 * c.ping_every),
        "the direct timeout follows the intervals");
  check(c.punch_ttl <= 32, "--punch-ttl is at most 32");
}

void edge_round_trip(const util::Args& args) {
  const util::Result<edge::Options> parsed = edge::parse_options(args);
  if (!parsed) return check_refusal(parsed.error());
  const edge::Options& first = *parsed;
  check_clamps(first.config);
  // Starts from the clamped configuration, so this also shows that clamping a second time changes
  // nothing.
  const edge::Options second = accepted_again<edge::Options>(
      edge_words(first.config, key_text(args)), {"verbose", "prefer-ipv6"}, edge::parse_options);
  check(same(first.config, second.config), "accepted edge options re-parse to the same config");
  check(same_key(first.auth, second.auth), "accepted edge options re-parse to the same key");
}

void broker_round_trip(const util::Args& args) {
  const util::Result<broker::Options> parsed = broker::parse_options(args);
  if (!parsed) return check_refusal(parsed.error());
  const broker::Options& first = *parsed;
  check(first.config.dup >= 1 && first.config.dup <= 5, "--dup is clamped to 1..5");
  using util::cat;
  // The listen address sits beside the broker's configuration, not in it, so it is written and
  // compared on its own.
  std::vector<std::string> again = {
      cat("--listen=", util::to_string(first.listen)),
      cat("--key=", key_text(args)),
      cat("--dup=", first.config.dup),
      cat("--stats=", first.config.stats_secs),
  };
  if (first.config.verbose) again.emplace_back("--verbose");
  const broker::Options second =
      accepted_again<broker::Options>(again, {"verbose"}, broker::parse_options);
  check(first.listen == second.listen && first.config.dup == second.config.dup &&
            first.config.stats_secs == second.config.stats_secs &&
            first.config.verbose == second.config.verbose,
        "accepted broker options re-parse to the same config");
  check(same_key(first.auth, second.auth), "accepted broker options re-parse to the same key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  check(kReady, "set up");
  // Must come before the mode is read from `data[0]`.
  if (size == 0) return 0;
  // 'e' is 101, odd, and 'b' is 98, even.
  const bool edge_mode = data[0] % 2 == 1;
  const std::vector<std::string> words = words_of({reinterpret_cast<const char*>(data), size});
  for (const std::string& w : words) {
    if (!util::valid_utf8(w)) return 0;  // main refuses these before parsing
  }
  const util::Result<util::Args> args = edge_mode
                                            ? util::Args::parse(words, {"verbose", "prefer-ipv6"})
                                            : util::Args::parse(words, {"verbose"});
  // Words that do not parse are a valid outcome too, held to the same one-line rule as options
  // refused later.
  if (!args) {
    check_refusal(args.error());
    return 0;
  }
  // `key_text` knows only --key and the environment, so a key read from a file could not be
  // written back either.
  if (args->get("key-file")) return 0;  // a file the input names is no business of the target
  if (edge_mode) {
    edge_round_trip(*args);
  } else {
    broker_round_trip(*args);
  }
  return 0;
}
