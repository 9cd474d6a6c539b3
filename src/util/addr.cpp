#include "util/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace nimbulink::util {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits only (leading zeros allowed), at most `max`.
std::optional<uint32_t> parse_digits(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    // Checking after each digit keeps v at or below max before the next multiplication, so with a
    // 32-bit max the 64-bit v cannot overflow, however long the text is. With max 255, "256" goes
    // 2, 25, 256 and is refused at the last digit.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  // inet_pton wants a terminated string; an IPv6 address text is short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // One byte more than the longest text let through above, for the terminator.
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Ipv6 out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

void append_hex(std::string& out, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zeros are skipped, but the last digit is written even when it is zero: 0x0db8 gives
    // "db8" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out.push_back(digits[d]);
      started = true;
    }
  }
}

}  // namespace

SockAddr SockAddr::v4(Ipv4 a, uint16_t port) {
  SockAddr s;
  s.family = Family::V4;
  std::memcpy(s.bytes.data(), a.data(), a.size());
  s.port = port;
  return s;
}

SockAddr SockAddr::v6(const Ipv6& a, uint16_t port, uint32_t flowinfo, uint32_t scope) {
  SockAddr s;
  s.family = Family::V6;
  s.bytes = a;
  s.port = port;
  s.flowinfo = flowinfo;
  s.scope = scope;
  return s;
}

bool SockAddr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

SockAddr SockAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  // Flow information and scope are dropped, since v4 leaves them 0; otherwise the result would not
  // compare equal to the same address received as plain IPv4.
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]}, port);
}

bool SockAddr::is_loopback() const {
  const SockAddr a = unmapped();
  if (a.is_v4()) return a.bytes[0] == 127;
  if (!a.is_v6()) return false;
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

bool SockAddr::is_link_local() const {
  return is_v6() && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool SockAddr::is_never_a_source() const {
  const SockAddr a = unmapped();
  if (a.is_v4()) {
    const Ipv4 v = a.ipv4();
    return v[0] == 0 || (v[0] & 0xf0) == 0xe0 || v == Ipv4{255, 255, 255, 255};
  }
  if (!a.is_v6()) return true;
  if (a.bytes[0] == 0xff) return true;
  for (uint8_t b : a.bytes)
    if (b != 0) return false;
  return true;
}

SockAddr SockAddr::any_of_family() const {
  if (is_v6()) return v6(Ipv6{}, 0);
  if (is_v4()) return v4(Ipv4{}, 0);
  return SockAddr{};
}

socklen_t SockAddr::to_sockaddr(sockaddr_storage& out) const {
  // Also clears what is not assigned below, such as the padding of sockaddr_in.
  std::memset(&out, 0, sizeof out);
  if (is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (is_v6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_flowinfo = htonl(flowinfo);
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    sin6->sin6_scope_id = scope;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

SockAddr SockAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return SockAddr{};
  // The length must cover the family's whole structure before memcpy reads that much; a shorter
  // one ends as family None. Copying to a local avoids relying on the alignment of `sa`.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    Ipv4 a;
    std::memcpy(a.data(), &sin.sin_addr, 4);
    return v4(a, ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    Ipv6 a;
    std::memcpy(a.data(), &sin6.sin6_addr, 16);
    return v6(a, ntohs(sin6.sin6_port), ntohl(sin6.sin6_flowinfo), sin6.sin6_scope_id);
  }
  return SockAddr{};
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out{};
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    // Counts up to four digits, one more than allowed, so that "1234" is recognised as too long.
    size_t n = 0;
    while (n < text.size() && n < 4 && is_digit(text[n])) ++n;
    // One to three digits, no leading zero unless the part is "0".
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    auto v = parse_digits(text.substr(0, n), 255);
    if (!v) return std::nullopt;
    out[part] = static_cast<uint8_t>(*v);
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<SockAddr> parse_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    auto port = parse_digits(rest.substr(1), 65535);
    if (!port) return std::nullopt;

    uint32_t scope = 0;
    size_t pct = inside.find('%');
    // The scope must be a number: "[fe80::1%2]:53" gives scope 2, while an interface name as in
    // "%eth0" is refused. The suffix is cut off because parse_ipv6 takes the bare address.
    if (pct != std::string_view::npos) {
      auto s = parse_digits(inside.substr(pct + 1), UINT32_MAX);
      if (!s) return std::nullopt;
      scope = *s;
      inside = inside.substr(0, pct);
    }
    auto a = parse_ipv6(inside);
    if (!a) return std::nullopt;
    return SockAddr::v6(*a, static_cast<uint16_t>(*port), 0, scope);
  }

  // IPv6 without brackets fails here: "::1" leaves an empty address part, which parse_ipv4
  // refuses.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = parse_ipv4(text.substr(0, colon));
  auto port = parse_digits(text.substr(colon + 1), 65535);
  if (!a || !port) return std::nullopt;
  return SockAddr::v4(*a, static_cast<uint16_t>(*port));
}

std::string to_string(const Ipv4& a) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out.append(std::to_string(a[i]));
  }
  return out;
}

std::string to_string(const Ipv6& a) {
  SockAddr s = SockAddr::v6(a, 0);
  if (s.is_v4_mapped()) return "::ffff:" + to_string(Ipv4{a[12], a[13], a[14], a[15]});

  unsigned groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];

  // The longest run of two or more zero groups becomes "::"; the first one
  // wins a tie.
  size_t best_at = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0". Index 8 matches no group, so it turns the shortening off.
  if (best_len < 2) best_at = 8;

  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_at) {
      out.append("::");
      // The loop's own ++i takes the last step of the run. For 2001:db8:0:0:0:0:0:1, best_at is 2
      // and best_len 5, so i becomes 6, then 7, and the text is "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // No separator at the start, nor after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    append_hex(out, groups[i]);
  }
  return out;
}

std::string to_string(const SockAddr& a) {
  std::string out;
  append(out, a);
  return out;
}

// This overload lets cat take a SockAddr as a part. Family None appends nothing, not even the
// port.
void append(std::string& out, const SockAddr& a) {
  if (a.is_v4()) {
    out.append(to_string(a.ipv4()));
  } else if (a.is_v6()) {
    out.push_back('[');
    out.append(to_string(a.bytes));
    if (a.scope != 0) {
      out.push_back('%');
      out.append(std::to_string(a.scope));
    }
    out.push_back(']');
  } else {
    return;
  }
  out.push_back(':');
  out.append(std::to_string(a.port));
}

}  // namespace nimbulink::util
