// The broker's command line: its options checked and converted, and the key
// loaded.
#pragma once

#include <string_view>

#include "broker/broker.hpp"
#include "proto/auth.hpp"
#include "util/addr.hpp"
#include "util/args.hpp"
#include "util/result.hpp"

namespace nimbulink::broker {

inline constexpr std::string_view kDefaultListen = "[::]:40000";

struct Options {
  Config config;
  proto::Auth auth;
  util::SockAddr listen;
};

// Checks and converts the options in start-up order; the first refusal is
// the result.
util::Result<Options> parse_options(const util::Args& args);

}  // namespace nimbulink::broker
