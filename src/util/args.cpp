#include "util/args.hpp"

#include <algorithm>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace nimbulink::util {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Zeros through a volatile pointer, which the compiler may not leave out.
void zero(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= max without computing it, so nothing wraps even for the largest max; d >
    // max comes first because max - d would wrap. With max 65535, "65536" reaches v = 6553 and d =
    // 6, and (65535 - 6) / 10 = 6552 refuses it.
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<Args> Args::parse(std::span<const std::string> words,
                         std::initializer_list<std::string_view> flags) {
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w.compare(0, 2, "--") != 0) {
      return Error{cat("unexpected argument '", w, "'")};
    }
    std::string r = w.substr(2);
    if (size_t eq = r.find('='); eq != std::string::npos) {
      args.set(r.substr(0, eq), r.substr(eq + 1));
      zero(r);  // it may hold a key
    } else if (std::find(flags.begin(), flags.end(), r) != flags.end()) {
      args.set(std::move(r), std::string(1, '1'));
    } else {
      if (i + 1 >= words.size()) return Error{cat("--", r, " needs a value")};
      args.set(std::move(r), words[++i]);
    }
  }
  return args;
}

// A repeated option: the last value counts, and the one it replaces is
// zeroed first, since it may be a key.
void Args::set(std::string name, std::string value) {
  auto it = map_.find(name);
  if (it == map_.end()) {
    map_.emplace(std::move(name), std::move(value));
    return;
  }
  zero(it->second);
  it->second = std::move(value);
}

Refusal Args::check_known(std::initializer_list<std::string_view> known) const {
  // The map is unordered, so among several unknown options it is unspecified which one gets
  // reported.
  for (const auto& entry : map_) {
    if (std::find(known.begin(), known.end(), entry.first) == known.end()) {
      return Error{cat("unknown option --", entry.first)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> Args::get(std::string_view name) const {
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> Args::req(std::string_view name) const {
  std::optional<std::string> v = get(name);
  if (!v) return Error{cat("missing --", name)};
  return std::move(*v);
}

void Args::erase_value(std::string_view name) {
  auto it = map_.find(std::string(name));
  if (it != map_.end()) zero(it->second);
}

bool Args::flag(std::string_view name) const {
  return map_.count(std::string(name)) != 0;
}

Result<uint64_t> Args::num_raw(std::string_view name, uint64_t fallback, uint64_t max) const {
  std::optional<std::string> v = get(name);
  if (!v) return fallback;
  std::optional<uint64_t> n = parse_unsigned(*v, max);
  if (!n) return Error{cat("bad value for --", name, ": ", *v)};
  return *n;
}

Result<uint32_t> dup_option(const Args& args) {
  Result<uint32_t> dup = args.num<uint32_t>("dup", 1);
  if (!dup) return dup;
  // A readable number outside the range is clamped, not refused: 0 gives 1 and 9 gives 5.
  return std::clamp<uint32_t>(*dup, 1, kMaxDup);
}

std::string_view trim_white_space(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    size_t n = decode_utf8(text, cp);
    if (n == 0 || !is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    std::string_view last = text.substr(start);
    size_t n = decode_utf8(last, cp);
    if (n != last.size() || !is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool valid_utf8(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    size_t n = decode_utf8(text, cp);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace nimbulink::util
