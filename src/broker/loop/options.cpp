/*
 * Turns the command line into an Options value, or into the first error met. Errors are returned
 * up to the caller, so nothing here prints or ends the process. The order of the checks decides
 * which of several mistakes the user sees.
 */
#include "broker/loop/options.hpp"

#include <optional>
#include <string>
#include <utility>

#include "util/sys/secret.hpp"

namespace nimbulink::broker {

using util::Error;
using util::Result;

namespace {

// The default applies only when --listen is absent; a text that is given but does not parse is an
// error, with no fallback.
Result<util::SockAddr> listen_option(const util::Args& args) {
  const std::string text = args.get("listen").value_or(std::string(kDefaultListen));
  const std::optional<util::SockAddr> addr = util::parse_socket_addr(text);
  if (!addr) return Error{"bad --listen: invalid socket address syntax"};
  return *addr;
}

}  // namespace

Result<Options> parse_options(const util::Args& args) {
  if (util::Refusal unknown =
          args.check_known({"listen", "key", "key-file", "stats", "verbose", "dup"})) {
    return *unknown;
  }
  Config config;
  const Result<uint32_t> dup = util::dup_option(args);
  if (!dup) return dup.error();
  config.dup = *dup;
  Result<std::string> secret = util::load_secret(args);
  if (!secret) return secret.error();
  // The secret is moved into the Auth, so the local string must not be read after this line.
  const proto::Auth auth = proto::Auth::from_secret(std::move(*secret));
  const Result<util::SockAddr> listen = listen_option(args);
  if (!listen) return listen.error();
  // 60 applies when the option is missing; an explicit 0 passes through and turns the statistics
  // line off.
  const Result<uint64_t> stats = args.num<uint64_t>("stats", 60);
  if (!stats) return stats.error();
  config.stats_secs = *stats;
  config.verbose = args.flag("verbose");
  return Options{config, auth, *listen};
}

}  // namespace nimbulink::broker
