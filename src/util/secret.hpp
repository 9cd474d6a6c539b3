// The shared secret: key file, --key or NIMBULINK_KEY, trimmed, at least 16 bytes.
#pragma once

#include <string>

#include "util/args.hpp"

namespace nimbulink::util {

// Dies with the messages of secret loading when no usable secret is found.
std::string load_secret(const Args& args);

}  // namespace nimbulink::util
