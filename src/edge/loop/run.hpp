#pragma once

#include "util/args.hpp"

namespace nimbulink::edge {

// The edge process: start-up, then the poll loop for good.
[[noreturn]] void run(util::Args args);

}  // namespace nimbulink::edge
