// The shared secret: key file, --key or NIMBULINK_KEY, trimmed, at least 16 bytes.
#pragma once

#include <string>

#include "util/args.hpp"
#include "util/result.hpp"

namespace nimbulink::util {

// The secret, or why there is no usable one.
Result<std::string> load_secret(const Args& args);

}  // namespace nimbulink::util
