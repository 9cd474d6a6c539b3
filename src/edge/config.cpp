/*
 * Turns the command line into a `Config` and the `Auth` built from the secret. Malformed
 * addresses, an unknown mode, a missing or zero site and overlapping port ranges end the program
 * through `die`, while the copy count, intervals and punch TTL are silently pulled into range. The
 * small helpers each handle one kind of option, and `parse_options` combines them and derives the
 * direct-path timeout from the intervals already clamped.
 */
#include "edge/config.hpp"

#include <algorithm>

#include "util/log.hpp"
#include "util/secret.hpp"

namespace nimbulink::edge {

using util::cat;
using util::die;

std::string_view mode_name(Mode m) {
  switch (m) {
    case Mode::Relay:
      return "Relay";
    case Mode::P2p:
      return "P2p";
    case Mode::Both:
      return "Both";
  }
  // Reached only by a value outside the three enumerators, as a cast could produce.
  return "";
}

namespace {

constexpr std::string_view kSiteRule = "--site must be 1..255 (unique per edge)";

uint8_t parse_site(const util::Args& args) {
  // Absence is tested separately from the number, whose fallback of 0 is itself refused below,
  // since site 0 belongs to the broker.
  if (!args.get("site")) die(kSiteRule);
  uint8_t site = args.num<uint8_t>("site", 0);
  if (site == 0) die(kSiteRule);
  return site;
}

util::Range required_range(const util::Args& args, std::string_view name) {
  return util::Range::parse(args.req(name));
}

Mode parse_mode(const util::Args& args) {
  std::string text = args.get("mode").value_or("p2p");
  if (text == "relay") return Mode::Relay;
  if (text == "p2p") return Mode::P2p;
  if (text == "both") return Mode::Both;
  // No return follows, so this relies on `die` not coming back.
  die(cat("bad --mode ", text, " (relay | p2p | both)"));
}

util::Ipv4 parse_ipv4_option(const util::Args& args, std::string_view name,
                             std::string_view fallback) {
  auto a = util::parse_ipv4(args.get(name).value_or(std::string(fallback)));
  if (!a) die(cat("bad --", name, ": invalid IPv4 address syntax"));
  return *a;
}

util::Duration millis_at_least(const util::Args& args, std::string_view name, uint64_t fallback,
                               uint64_t floor) {
  // `floor` must not exceed `kMaxIntervalMs`, or `std::clamp` is undefined. A `--ping-ms` of 10
  // with a floor of 50 yields 50.
  uint64_t ms = std::clamp(args.num<uint64_t>(name, fallback), floor, kMaxIntervalMs);
  return std::chrono::milliseconds(ms);
}

}  // namespace

Options parse_options(const util::Args& args) {
  args.check_known({"broker", "site", "key", "key-file", "capture", "inject", "bind", "bcast",
                    "inject-bind", "dup", "ping-ms", "dead-ms", "stats", "verbose", "prefer-ipv6",
                    "mode", "punch-ttl"});
  std::string secret = util::load_secret(args);
  proto::Auth auth(secret);
  std::fill(secret.begin(), secret.end(), '\0');  // only the key schedule is kept

  Config c;
  c.broker = args.req("broker");
  c.site = parse_site(args);
  c.capture = required_range(args, "capture");
  c.inject = required_range(args, "inject");
  // Both ends count as part of a range, so sharing a single port is enough: capture 100 to 200 and
  // inject 200 to 300 overlap, because 100 <= 300 and 200 <= 200.
  if (c.capture.lo <= c.inject.hi && c.inject.lo <= c.capture.hi) {
    die(cat("--capture ", c.capture.to_string(), " overlaps --inject ", c.inject.to_string(),
            ": this would create a broadcast loop"));
  }
  c.mode = parse_mode(args);
  c.bind = parse_ipv4_option(args, "bind", kDefaultBind);
  c.bcast = parse_ipv4_option(args, "bcast", kDefaultBcast);
  auto inject_bind =
      util::parse_socket_addr(args.get("inject-bind").value_or(std::string(kDefaultInjectBind)));
  if (!inject_bind) die("bad --inject-bind: invalid socket address syntax");
  c.inject_bind = *inject_bind;

  // 0 becomes 1 and 9 becomes 5, so each destination gets at least one copy.
  c.dup = std::clamp<uint32_t>(args.num<uint32_t>("dup", 1), 1, 5);
  c.ping_every = millis_at_least(args, "ping-ms", 500, 50);
  c.dead_after = millis_at_least(args, "dead-ms", 3000, 500);
  c.stats_secs = args.num<uint64_t>("stats", 60);
  c.verbose = args.flag("verbose");
  c.prefer_ipv6 = args.flag("prefer-ipv6");
  // Needs both intervals already clamped. The defaults give max(1500, 1500) = 1500 ms; with
  // `--ping-ms` 1000 it is max(1500, 3000) = 3000 ms, so a path always has three ping intervals to
  // answer.
  c.direct_timeout = std::max(c.dead_after / 2, 3 * c.ping_every);
  // Has no lower bound: 0 or 1 lies below the first punch TTL of 2, which turns the low-TTL bursts
  // off.
  c.punch_ttl = std::min<uint32_t>(args.num<uint32_t>("punch-ttl", 5), 32);
  return Options{std::move(c), std::move(auth)};
}

}  // namespace nimbulink::edge
