// Reading a parser's refusal in a test: its message, or "(accepted)".
#pragma once

#include <string>

#include "util/result.hpp"

namespace nimbulink::test {

template <typename T>
std::string refusal(const util::Result<T>& r) {
  return r ? std::string("(accepted)") : r.error().message;
}
inline std::string refusal(const util::Refusal& r) {
  return r ? r->message : std::string("(accepted)");
}

}  // namespace nimbulink::test
