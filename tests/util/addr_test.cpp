// Address notation (RFC 5952), parsing, and conversion to the system's form.
#include "util/addr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace nimbulink::util {
namespace {

// Expected values come from the system's inet_pton, not from the parser under test, so a mistake
// there cannot cancel itself out. The check is EXPECT because gtest's fatal assertions need a
// function that returns void.
Ipv6 v6_bytes(const char* text) {
  Ipv6 a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

TEST(Ipv6Notation, Rfc5952) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::A:BCDE", "2001:db8::a:bcde"},
      // A single zero group is not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // The longest run wins ...
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      // ... and the first of equal runs.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
      {"0:1:2:3:4:5:6:0", "0:1:2:3:4:5:6:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // IPv4-mapped in dotted form; IPv4-compatible and others in hexadecimal.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::192.0.2.1", "::c000:201"},
      {"::1:ffff:192.0.2.1", "::1:ffff:c000:201"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(v6_bytes(c.in)), c.want) << c.in;
}

TEST(SockAddrNotation, PortScopeAndBrackets) {
  EXPECT_EQ(to_string(SockAddr::v4({192, 0, 2, 7}, 40000)), "192.0.2.7:40000");
  EXPECT_EQ(to_string(SockAddr::v4({0, 0, 0, 0}, 0)), "0.0.0.0:0");
  // Brackets keep the colon before the port apart from those of the address.
  EXPECT_EQ(to_string(SockAddr::v6(v6_bytes("2001:db8::1"), 40000)), "[2001:db8::1]:40000");
  EXPECT_EQ(to_string(SockAddr::v6(v6_bytes("::"), 40000)), "[::]:40000");
  // The last two arguments are flow and scope; a scope of 0 prints no percent sign, as the lines
  // above show.
  EXPECT_EQ(to_string(SockAddr::v6(v6_bytes("fe80::1"), 80, 0, 3)), "[fe80::1%3]:80");
  EXPECT_EQ(to_string(SockAddr::v6(v6_bytes("::ffff:10.0.0.1"), 5)), "[::ffff:10.0.0.1]:5");
  // Flow information does not show.
  EXPECT_EQ(to_string(SockAddr::v6(v6_bytes("::1"), 1, 77, 0)), "[::1]:1");
  EXPECT_EQ(to_string(Ipv4{255, 255, 255, 255}), "255.255.255.255");

  // append() adds to the text already in the string and does not replace it.
  std::string s = "to ";
  append(s, SockAddr::v4({127, 0, 0, 1}, 9));
  EXPECT_EQ(s, "to 127.0.0.1:9");
}

TEST(AddressParsing, Ipv4) {
  struct Case {
    const char* text;
    std::optional<Ipv4> want;
  };
  // Exactly four decimal parts from 0 to 255, with nothing around them. A lone 0 is fine but 01 is
  // not: inet_aton, for one, reads a leading zero as octal, so such text could name two different
  // addresses.
  const std::vector<Case> cases = {
      {"0.0.0.0", Ipv4{0, 0, 0, 0}},
      {"192.168.1.255", Ipv4{192, 168, 1, 255}},
      {"255.255.255.255", Ipv4{255, 255, 255, 255}},
      {"10.0.0.1", Ipv4{10, 0, 0, 1}},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {"0000.1.1.1", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.0x4", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"::", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.want) << c.text;
}

TEST(AddressParsing, SocketAddress) {
  struct Case {
    const char* text;
    std::optional<SockAddr> want;
  };
  // Unlike the parts of an IPv4 address, a port may have leading zeros: 00080 is 80. The scope
  // must be a number that fits 32 bits, so 4294967295 passes and one more is refused. IPv6 needs
  // its brackets, since the 80 in ::1:80 could as well be the last group. Host names yield
  // nothing, as no lookup is made here.
  const std::vector<Case> cases = {
      {"192.0.2.7:40000", SockAddr::v4({192, 0, 2, 7}, 40000)},
      {"0.0.0.0:0", SockAddr::v4({0, 0, 0, 0}, 0)},
      {"1.2.3.4:65535", SockAddr::v4({1, 2, 3, 4}, 65535)},
      {"1.2.3.4:00080", SockAddr::v4({1, 2, 3, 4}, 80)},
      {"[::]:40000", SockAddr::v6(Ipv6{}, 40000)},
      {"[2001:db8::1]:1", SockAddr::v6(v6_bytes("2001:db8::1"), 1)},
      {"[fe80::1%7]:80", SockAddr::v6(v6_bytes("fe80::1"), 80, 0, 7)},
      {"[fe80::1%4294967295]:80", SockAddr::v6(v6_bytes("fe80::1"), 80, 0, 4294967295u)},
      // Mapped addresses stay IPv6.
      {"[::ffff:1.2.3.4]:9", SockAddr::v6(v6_bytes("::ffff:1.2.3.4"), 9)},
      {"localhost:80", std::nullopt},
      {"example.com:80", std::nullopt},
      {"40000", std::nullopt},
      {":40000", std::nullopt},
      {"::1:80", std::nullopt},
      {"2001:db8::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1] :80", std::nullopt},
      {"[::1]:80x", std::nullopt},
      {"[::1]:65536", std::nullopt},
      {"[::1]:+80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[fe80::1%]:80", std::nullopt},
      {"[fe80::1%4294967296]:80", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
      {"[[::1]]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:-1", std::nullopt},
      {"1.2.3.4:+80", std::nullopt},
      {"1.2.3.4: 80", std::nullopt},
      {"1.2.3.4:80:1", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {"", std::nullopt},
  };
  // Equality covers flow and scope too, so %7 has to end up in the scope and the flow has to stay
  // 0.
  for (const auto& c : cases) EXPECT_EQ(parse_socket_addr(c.text), c.want) << c.text;

  for (const char* canonical : {"192.0.2.7:40000", "[::]:40000", "[fe80::1%7]:80",
                                "[::ffff:1.2.3.4]:9", "[2001:db8::1:0:0:1]:5"}) {
    auto a = parse_socket_addr(canonical);
    ASSERT_TRUE(a) << canonical;
    EXPECT_EQ(to_string(*a), canonical);
  }
}

TEST(SockAddrValue, MappedAndAny) {
  SockAddr mapped = SockAddr::v6(v6_bytes("::ffff:10.1.2.3"), 4000, 5, 6);
  EXPECT_TRUE(mapped.is_v4_mapped());
  // The port is kept, while flow 5 and scope 6 have no place in an IPv4 address.
  EXPECT_EQ(mapped.unmapped(), SockAddr::v4({10, 1, 2, 3}, 4000));
  // Without the ffff group before the last four bytes this is no mapped address, so unmapped()
  // returns it as it is.
  SockAddr plain = SockAddr::v6(v6_bytes("::10.1.2.3"), 4000);
  EXPECT_FALSE(plain.is_v4_mapped());
  EXPECT_EQ(plain.unmapped(), plain);
  EXPECT_FALSE(SockAddr::v4({1, 2, 3, 4}, 1).is_v4_mapped());

  EXPECT_EQ(SockAddr::v4({1, 2, 3, 4}, 1).any_of_family(), SockAddr::v4({0, 0, 0, 0}, 0));
  // The family counts as stored: a mapped address gives the IPv6 wildcard, not 0.0.0.0. Port, flow
  // and scope are cleared.
  EXPECT_EQ(mapped.any_of_family(), SockAddr::v6(Ipv6{}, 0));
}

TEST(SockAddrValue, EqualityIncludesFlowAndScope) {
  const Ipv6 a = v6_bytes("2001:db8::1");
  EXPECT_EQ(SockAddr::v6(a, 1, 2, 3), SockAddr::v6(a, 1, 2, 3));
  // These two differ in flow alone, which to_string() leaves out, so unequal addresses can print
  // the same text.
  EXPECT_NE(SockAddr::v6(a, 1, 2, 3), SockAddr::v6(a, 1, 0, 3));
  EXPECT_NE(SockAddr::v6(a, 1, 2, 3), SockAddr::v6(a, 1, 2, 0));
  EXPECT_NE(SockAddr::v6(a, 1), SockAddr::v6(a, 2));
  // The same four bytes in another family are another address.
  EXPECT_NE(SockAddr::v4({0x20, 0x01, 0x0d, 0xb8}, 1), SockAddr::v6(v6_bytes("2001:db8::"), 1));
}

TEST(SockAddrValue, SystemFormRoundTrip) {
  // The IPv6 sample has a non-zero flow and scope, so a field lost in either direction makes the
  // comparison fail.
  for (const SockAddr& a :
       {SockAddr::v4({192, 0, 2, 7}, 40000), SockAddr::v6(v6_bytes("fe80::1"), 443, 0x12345, 4)}) {
    sockaddr_storage ss;
    socklen_t len = a.to_sockaddr(ss);
    EXPECT_EQ(len, a.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len), a);
    // A length too short for the family yields no address.
    EXPECT_EQ(SockAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len - 1).family,
              SockAddr::Family::None);
  }
  // The round trip would also pass if both directions made the same byte-order mistake, so the raw
  // fields are checked against network order.
  sockaddr_storage ss;
  // The two bytes of 0x1234 differ, as do the four of the address, so a swap cannot go unnoticed.
  SockAddr v4 = SockAddr::v4({1, 2, 3, 4}, 0x1234);
  v4.to_sockaddr(ss);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(sin->sin_port, htons(0x1234));
  EXPECT_EQ(sin->sin_addr.s_addr, htonl(0x01020304));
}

}  // namespace
}  // namespace nimbulink::util
