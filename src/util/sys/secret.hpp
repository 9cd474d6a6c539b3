// The shared secret: key file, --key or NIMBULINK_KEY, trimmed, at least 16 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/args.hpp"
#include "util/result.hpp"

namespace nimbulink::util {

// The secret, or why there is no usable one. The key file must be a regular
// file of at most 64 KiB. Every copy made on the way is wiped, and
// NIMBULINK_KEY is overwritten and removed from the environment whatever the
// source.
Result<std::string> load_secret(const Args& args);

// The start-up warning for a key file that group or others can read.
std::optional<std::string> key_file_warning(const Args& args);

// Overwrites `n` bytes at `p` with zeros, in a way the compiler keeps.
void wipe(char* p, size_t n);
// The same for the text of `s`, which is left empty.
void wipe(std::string& s);

}  // namespace nimbulink::util
