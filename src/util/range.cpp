#include "util/range.hpp"

#include "util/args.hpp"
#include "util/log.hpp"

namespace nimbulink::util {

std::optional<Range> Range::parse(std::string_view text) {
  std::string_view lo = text, hi = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    lo = text.substr(0, dash);
    hi = text.substr(dash + 1);
  }
  auto l = parse_unsigned(trim_white_space(lo), UINT16_MAX);
  auto h = parse_unsigned(trim_white_space(hi), UINT16_MAX);
  if (!l || !h || *l < 1 || *l > *h) return std::nullopt;
  return Range{static_cast<uint16_t>(*l), static_cast<uint16_t>(*h)};
}

std::string Range::to_string() const {
  return cat(lo, '-', hi);
}

}  // namespace nimbulink::util
