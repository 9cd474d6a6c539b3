// UTF-8 decoding, for the checks of text from the command line and for the
// escaping of log lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbulink::util {

// Decodes the UTF-8 sequence at the start of `s` into `cp`: its length, or 0
// when it is malformed (overlong, surrogate, above U+10FFFF, cut short).
std::size_t decode_utf8(std::string_view s, char32_t& cp);

}  // namespace nimbulink::util
