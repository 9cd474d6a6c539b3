#include "util/log.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace nimbulink::util {

namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may or
// may not live in `buf`), the XSI one fills `buf` and returns 0 or an error.
[[maybe_unused]] std::string strerror_text(char* text, const char*) {
  return text;
}
[[maybe_unused]] std::string strerror_text(int rc, const char* buf) {
  return rc == 0 ? std::string(buf) : std::string("Unknown error");
}

// A limited line may follow the last one once 5 whole seconds have passed.
bool within_limit(const std::optional<Instant>& last, Instant now) {
  return last && whole_seconds(*last, now) <= 4;
}

}  // namespace

std::string ts(uint64_t wall) {
  uint64_t s = wall / 1000000000ull;
  uint64_t ms = (wall % 1000000000ull) / 1000000ull;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03uZ", static_cast<unsigned>((s / 3600) % 24),
                static_cast<unsigned>((s / 60) % 60), static_cast<unsigned>(s % 60),
                static_cast<unsigned>(ms));
  return buf;
}

std::string err_text(int errnum) {
  char buf[256];
  buf[0] = '\0';
  std::string text = strerror_text(strerror_r(errnum, buf, sizeof buf), buf);
  return cat(text, " (os error ", errnum, ')');
}

void Log::line(std::string_view message, Priority priority) {
  std::string text = ts(wall_);
  text.reserve(text.size() + message.size() + 1);
  append_escaped(text, message);
  text.push_back('\n');
  sink_->write(text, priority);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that make text read as something else: the C1 controls, the
// line and paragraph separators, and the bidi overrides and isolates, which
// turn the text that follows around on a terminal.
bool misleading(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string& out, const char* prefix, char32_t v, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    char32_t cp = b;
    std::size_t n = b < 0x80 ? 1 : decode_utf8(text, cp);
    if (n == 0) {  // not UTF-8: the byte
      append_hex(out, "\\x", b, 2);
      n = 1;
    } else if (b == '\\') {
      out.append("\\\\");
    } else if (b < 0x20 || b == 0x7f) {
      append_hex(out, "\\x", b, 2);
    } else if (misleading(cp)) {
      append_hex(out, "\\u", cp, 4);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
}

bool LogLimiter::take_token(Instant now) {
  if (tokens_ < burst_ && now >= refill_) {
    const auto back = static_cast<uint64_t>((now - refill_) / kPeriod) + 1;
    tokens_ = static_cast<uint32_t>(std::min<uint64_t>(burst_, tokens_ + back));
    refill_ += back * kPeriod;
  }
  if (tokens_ == 0) return false;
  if (tokens_ == burst_) refill_ = now + kPeriod;
  --tokens_;
  return true;
}

std::optional<uint64_t> LogLimiter::occur(Instant now) {
  if (!take_token(now)) {
    ++held_;
    return std::nullopt;
  }
  return std::exchange(held_, 0);
}

std::optional<uint64_t> LogLimiter::flush(Instant now) {
  if (held_ == 0 || !take_token(now)) return std::nullopt;
  return std::exchange(held_, 0) - 1;
}

std::optional<Instant> LogLimiter::due() const {
  if (held_ == 0) return std::nullopt;
  return refill_;
}

void Log::say(const Said& said, uint64_t merged) {
  line(merged == 0 ? said.text : cat(said.text, " (+", merged, " more)"), said.priority);
}

void DropReport::add(uint64_t n, Instant now) {
  if (n == 0) return;
  waiting_ += n;
  last_drop_ = now;
}

std::optional<uint64_t> DropReport::take(Instant now) {
  if (waiting_ == 0) return std::nullopt;
  if (within_limit(last_line_, now)) return std::nullopt;
  last_line_ = now;
  return std::exchange(waiting_, 0);
}

std::optional<Instant> DropReport::due() const {
  if (waiting_ == 0) return std::nullopt;
  if (!last_line_) return last_drop_;
  return *last_line_ + std::chrono::seconds(5);
}

std::string drop_line(std::string_view socket, uint64_t n) {
  return cat(" WARNING: kernel dropped ", n, " datagram(s) on ", socket, " (receive buffer full)");
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace nimbulink::util
