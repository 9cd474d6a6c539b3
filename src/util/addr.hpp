// Socket addresses: value type, equality, parsing and the notation of messages.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbulink::util {

using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;

// An IPv4 or IPv6 address with port. Equality: same family, address and port,
// and for IPv6 the same flow information and scope.
struct SockAddr {
  enum class Family : uint8_t { None, V4, V6 };

  Family family = Family::None;
  Ipv6 bytes{};  // IPv4: the first four bytes, the rest zero
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope = 0;     // IPv6 only

  static SockAddr v4(Ipv4 a, uint16_t port);
  static SockAddr v6(const Ipv6& a, uint16_t port, uint32_t flowinfo = 0, uint32_t scope = 0);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  Ipv4 ipv4() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }

  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // An IPv4-mapped address as the plain IPv4 address with the same port; any
  // other address unchanged.
  SockAddr unmapped() const;

  // 127.0.0.0/8 or ::1, also IPv4-mapped.
  bool is_loopback() const;
  // An address no host can send from, whatever its port: unspecified
  // (0.0.0.0/8, ::), multicast (224.0.0.0/4, ff00::/8) or the limited
  // broadcast 255.255.255.255, also IPv4-mapped.
  bool is_never_a_source() const;
  // IPv6 link-local (fe80::/10): reachable only with the scope of a link,
  // which an endpoint record does not carry.
  bool is_link_local() const;

  // The any-address of this family with port 0.
  SockAddr any_of_family() const;

  // Conversion to and from the system's form.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  static SockAddr from_sockaddr(const sockaddr* sa, socklen_t len);

  friend bool operator==(const SockAddr&, const SockAddr&) = default;
};

// A destination that many sends go to, held also in the system's form so that
// it is converted once, when the address changes, and not for every send.
struct SendAddr {
  SockAddr addr;
  sockaddr_storage sys{};
  socklen_t sys_len = 0;  // 0: a family no socket can send to

  SendAddr() = default;
  explicit SendAddr(const SockAddr& a) : addr(a), sys_len(a.to_sockaddr(sys)) {}
};

// "a.b.c.d" in strict dotted decimal.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// "a.b.c.d:port" or "[v6addr]:port" or "[v6addr%scope]:port", numeric only.
std::optional<SockAddr> parse_socket_addr(std::string_view text);

// Notation of messages: "a.b.c.d", RFC 5952 for IPv6 (::ffff:a.b.c.d for mapped).
std::string to_string(const Ipv4& a);
std::string to_string(const Ipv6& a);
// "a.b.c.d:port", "[v6]:port", "[v6%scope]:port"
std::string to_string(const SockAddr& a);

void append(std::string& out, const SockAddr& a);

}  // namespace nimbulink::util
