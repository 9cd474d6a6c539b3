/*
 * Turns the command line into an Options value, correcting an out-of-range copy count but ending
 * the process on a bad listen address. Results are plain values, so the caller has no error to
 * check.
 */
#include "broker/options.hpp"

#include <optional>
#include <string>

#include "util/log.hpp"
#include "util/secret.hpp"

namespace nimbulink::broker {
namespace {

// Brings the count into 1..5 without a message: 0 becomes 1, 9 becomes 5, and 3 stays 3. At 0 the
// relay loop would send nothing.
uint32_t dup_option(const util::Args& args) {
  const uint32_t dup = args.num<uint32_t>("dup", 1);
  if (dup == 0) return 1;
  return dup > 5 ? 5 : dup;
}

util::SockAddr listen_option(const util::Args& args) {
  const std::string text = args.get("listen").value_or(std::string(kDefaultListen));
  const std::optional<util::SockAddr> addr = util::parse_socket_addr(text);
  // The dereference below relies on this call not returning.
  if (!addr) util::die("bad --listen: invalid socket address syntax");
  return *addr;
}

// The Auth must be built before the text is overwritten, since it is made from that text.
proto::Auth auth_option(const util::Args& args) {
  std::string secret = util::load_secret(args);
  const proto::Auth auth(secret);
  secret.assign(secret.size(), '\0');  // only the key schedule is kept
  return auth;
}

}  // namespace

Options parse_options(const util::Args& args) {
  args.check_known({"listen", "key", "key-file", "stats", "verbose", "dup"});
  Config config;
  config.dup = dup_option(args);
  const proto::Auth auth = auth_option(args);
  const util::SockAddr listen = listen_option(args);
  config.stats_secs = args.num<uint64_t>("stats", 60);
  config.verbose = args.flag("verbose");
  return Options{config, auth, listen};
}

}  // namespace nimbulink::broker
