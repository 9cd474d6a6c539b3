/*
 * Turns the command line into an Options value, or stops at the first refusal. Unknown option
 * names are refused first, then the key is loaded, and only then does parse_config fill the Config
 * field by field, so a bad key is reported ahead of a bad port range. Small parsers each return a
 * Result holding a value or an error, and parse_config passes their errors up unchanged. Two steps
 * need earlier fields: the overlap check needs both ranges, and the direct time-out needs both
 * intervals.
 */
#include "edge/loop/options.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "util/log.hpp"
#include "util/sys/secret.hpp"

namespace nimbulink::edge {

using util::cat;
using util::Error;
using util::Result;

namespace {

constexpr std::string_view kSiteRule = "--site must be 1..255 (unique per edge)";

Result<uint8_t> parse_site(const util::Args& args) {
  if (!args.get("site")) return Error{std::string(kSiteRule)};
  Result<uint8_t> site = args.num<uint8_t>("site", 0);
  // Zero is refused here because the type alone would let it through; text that num rejects comes
  // back with num's own error, not this rule.
  if (site && *site == 0) return Error{std::string(kSiteRule)};
  return site;
}

Result<util::Range> required_range(const util::Args& args, std::string_view name) {
  Result<std::string> text = args.req(name);
  if (!text) return text.error();
  std::optional<util::Range> range = util::Range::parse(*text);
  if (!range) return Error{cat("bad port range ", *text)};
  return *range;
}

Result<Mode> parse_mode(const util::Args& args) {
  std::string text = args.get("mode").value_or("p2p");
  if (text == "relay") return Mode::Relay;
  if (text == "p2p") return Mode::P2p;
  if (text == "both") return Mode::Both;
  return Error{cat("bad --mode ", text, " (relay | p2p | both)")};
}

Result<util::Ipv4> parse_ipv4_option(const util::Args& args, std::string_view name,
                                     std::string_view fallback) {
  std::optional<util::Ipv4> a = util::parse_ipv4(args.get(name).value_or(std::string(fallback)));
  if (!a) return Error{cat("bad --", name, ": invalid IPv4 address syntax")};
  return *a;
}

Result<util::SockAddr> parse_inject_bind(const util::Args& args) {
  std::optional<util::SockAddr> a =
      util::parse_socket_addr(args.get("inject-bind").value_or(std::string(kDefaultInjectBind)));
  if (!a) return Error{"bad --inject-bind: invalid socket address syntax"};
  return *a;
}

// Out-of-range values are moved to the nearest limit, not refused: --ping-ms 10 becomes 50.
// std::clamp needs floor to be no greater than kMaxIntervalMs, so keep any new floor within that
// cap.
Result<util::Duration> millis_at_least(const util::Args& args, std::string_view name,
                                       uint64_t fallback, uint64_t floor) {
  Result<uint64_t> ms = args.num<uint64_t>(name, fallback);
  if (!ms) return ms.error();
  return util::Duration(std::chrono::milliseconds(std::clamp(*ms, floor, kMaxIntervalMs)));
}

// The options after the key, into `c`.
util::Refusal parse_config(const util::Args& args, Config& c) {
  Result<std::string> broker = args.req("broker");
  if (!broker) return broker.error();
  c.broker = std::move(*broker);
  Result<uint8_t> site = parse_site(args);
  if (!site) return site.error();
  c.site = *site;
  Result<util::Range> capture = required_range(args, "capture");
  if (!capture) return capture.error();
  c.capture = *capture;
  Result<util::Range> inject = required_range(args, "inject");
  if (!inject) return inject.error();
  c.inject = *inject;
  // Both ends are inclusive, so one shared port is enough to refuse: capture 100-200 with inject
  // 200-300 gives 100 <= 300 and 200 <= 200. Inject 201-300 passes, as 201 <= 200 fails.
  if (c.capture.lo <= c.inject.hi && c.inject.lo <= c.capture.hi) {
    return Error{cat("--capture ", c.capture.to_string(), " overlaps --inject ",
                     c.inject.to_string(), ": this would create a broadcast loop")};
  }
  Result<Mode> mode = parse_mode(args);
  if (!mode) return mode.error();
  c.mode = *mode;
  Result<util::Ipv4> bind = parse_ipv4_option(args, "bind", kDefaultBind);
  if (!bind) return bind.error();
  c.bind = *bind;
  Result<util::Ipv4> bcast = parse_ipv4_option(args, "bcast", kDefaultBcast);
  if (!bcast) return bcast.error();
  c.bcast = *bcast;
  Result<util::SockAddr> inject_bind = parse_inject_bind(args);
  if (!inject_bind) return inject_bind.error();
  c.inject_bind = *inject_bind;

  Result<uint32_t> dup = util::dup_option(args);
  if (!dup) return dup.error();
  c.dup = *dup;
  Result<util::Duration> ping = millis_at_least(args, "ping-ms", 500, 50);
  if (!ping) return ping.error();
  c.ping_every = *ping;
  Result<util::Duration> dead = millis_at_least(args, "dead-ms", 3000, 500);
  if (!dead) return dead.error();
  c.dead_after = *dead;
  Result<uint64_t> stats = args.num<uint64_t>("stats", 60);
  if (!stats) return stats.error();
  c.stats_secs = *stats;
  c.verbose = args.flag("verbose");
  c.prefer_ipv6 = args.flag("prefer-ipv6");
  // Half the dead time, but at least three ping intervals. The defaults give max(1500, 1500) =
  // 1500 ms; --ping-ms 1000 alone gives max(1500, 3000) = 3000 ms. It uses the clamped values, so
  // it must stay after both assignments.
  c.direct_timeout = std::max(c.dead_after / 2, 3 * c.ping_every);
  Result<uint32_t> punch_ttl = args.num<uint32_t>("punch-ttl", 5);
  if (!punch_ttl) return punch_ttl.error();
  // A larger value is lowered without an error, so 64 becomes 32; 0 passes through unchanged.
  c.punch_ttl = std::min<uint32_t>(*punch_ttl, 32);
  return std::nullopt;
}

}  // namespace

Result<Options> parse_options(const util::Args& args) {
  if (util::Refusal unknown = args.check_known(
          {"broker", "site", "key", "key-file", "capture", "inject", "bind", "bcast", "inject-bind",
           "dup", "ping-ms", "dead-ms", "stats", "verbose", "prefer-ipv6", "mode", "punch-ttl"})) {
    return *unknown;
  }
  Result<std::string> secret = util::load_secret(args);
  if (!secret) return secret.error();
  Options opts{Config{}, proto::Auth::from_secret(std::move(*secret))};
  if (util::Refusal refused = parse_config(args, opts.config)) return *refused;
  return opts;
}

}  // namespace nimbulink::edge
