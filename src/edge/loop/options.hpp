// The edge's command line: its options checked and converted into a
// configuration, and the key loaded.
#pragma once

#include "edge/config.hpp"
#include "proto/auth.hpp"
#include "util/args.hpp"
#include "util/result.hpp"

namespace nimbulink::edge {

struct Options {
  Config config;
  proto::Auth auth;
};

// Checks and converts the options in start-up order; the first refusal is
// the result.
util::Result<Options> parse_options(const util::Args& args);

}  // namespace nimbulink::edge
