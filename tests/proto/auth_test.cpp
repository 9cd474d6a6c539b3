/*
 * Checks that packets sealed with a shared secret open again with the same header fields and
 * payload, and that altered, shortened or foreign ones are refused. Tests build packets through
 * sealed(), which lets seal() work in place on an exactly sized buffer, then hand the bytes to
 * open() and payload_of(). The raw HMAC is checked against published vectors, and one packet is
 * pinned byte for byte. Each test makes its own Auth objects, so the tests share no state and can
 * run in any order.
 */
#include "proto/auth.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbulink::proto {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Takes two digits at a time; a trailing odd digit is dropped and an empty string gives an empty
// vector. std::stoi throws if a pair starts with something that is not a hex digit.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A sealed packet with `payload` in a buffer of exactly the packet's size.
std::vector<uint8_t> sealed(const Auth& auth, std::string_view payload, uint8_t kind = kind::kData,
                            uint8_t site = 3, uint64_t seq = 42, uint16_t port = 5000) {
  std::vector<uint8_t> buf(payload.size() + kOverhead);
  // The payload has to be in place behind the header before seal() runs, since seal() is given
  // just its length and the tag covers these bytes.
  std::copy(payload.begin(), payload.end(), buf.begin() + kHeaderLen);
  EXPECT_EQ(auth.seal(buf, kind, site, seq, port, payload.size()), buf.size());
  return buf;
}

// RFC 4231, through the same precomputed-state code path that seals and opens.
TEST(AuthHmac, Rfc4231Vectors) {
  // Longer than the 64-byte block of SHA-256, so HMAC hashes this key before using it (cases 6 and
  // 7).
  const std::vector<uint8_t> key_aa131(131, 0xaa);
  struct Case {
    int number;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    std::string mac;  // hex; case 5 is published truncated to 128 bits
  };
  const Case cases[] = {
      {1, std::vector<uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, std::vector<uint8_t>(20, 0x0c), bytes_of("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {6, key_aa131, bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, key_aa131,
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const Auth auth = Auth::from_hmac_key(c.key);
    uint8_t mac[32];
    auth.hmac(c.data, mac);
    const std::vector<uint8_t> want = from_hex(c.mac);
    // Compares as many bytes as the vector lists: 32 in general, the first 16 for case 5.
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + want.size()), want);
  }
}

// The exact bytes of one packet fix the key derivation (label in front of the
// secret), the header layout and the tag truncation for every peer.
TEST(AuthSeal, KnownPacket) {
  const Auth auth("correct horse battery staple");
  // The sequence number has eight different bytes, so a wrong byte order would show. The expected
  // bytes read a7, 11 (version 1, kind 1), site 03, reserved 00, the sequence number big-endian,
  // then port 5000 as 1388: 14 header bytes before the 5 of "hello" and a 16-byte tag.
  const std::vector<uint8_t> pkt = sealed(auth, "hello", kind::kData, 3, 0x0102030405060708, 5000);
  EXPECT_EQ(pkt, from_hex("a71103000102030405060708138868656c6c6f"
                          "87a74c6ae70fac46bde64f2b2c50a8a6"));
}

TEST(AuthSeal, EmptyPayloadIs30BytesAndOpens) {
  const Auth auth("secret");
  const std::vector<uint8_t> pkt = sealed(auth, "", kind::kData, 9, 7, 1234);
  ASSERT_EQ(pkt.size(), 30u);
  const auto h = auth.open(pkt);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, kind::kData);
  EXPECT_EQ(h->site, 9);
  EXPECT_EQ(h->seq, 7u);
  EXPECT_EQ(h->port, 1234);
  EXPECT_TRUE(payload_of(pkt).empty());
}

TEST(AuthSeal, HeaderFieldsRoundTrip) {
  const Auth auth("secret");
  // The kind shares its byte with the version and has the low four bits, hence 16 values. Site,
  // port and sequence number sit at or near their maximum, so a field stored too narrow would come
  // back changed.
  for (uint8_t k = 0; k <= 0x0F; ++k) {
    SCOPED_TRACE(int{k});
    const std::vector<uint8_t> pkt = sealed(auth, "payload", k, 255, UINT64_MAX - k, 65535);
    EXPECT_EQ(pkt[kOffVersionKind] >> 4, 1);
    EXPECT_EQ(pkt[kOffReserved], 0);
    const auto h = auth.open(pkt);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, k);
    EXPECT_EQ(h->site, 255);
    EXPECT_EQ(h->seq, UINT64_MAX - k);
    EXPECT_EQ(h->port, 65535);
    EXPECT_EQ(std::string(payload_of(pkt).begin(), payload_of(pkt).end()), "payload");
  }
}

TEST(AuthSeal, BufferTooSmallIsLeftUntouched) {
  const Auth auth("secret");
  // Room for 39 bytes: a 10-byte payload needs 40 and is refused with 0, while 9 bytes fit exactly
  // in the last call. The 29-byte span is one short of the smallest packet.
  std::vector<uint8_t> buf(kOverhead + 9, 0xEE);
  EXPECT_EQ(auth.seal(buf, kind::kData, 1, 1, 1, 10), 0u);
  EXPECT_EQ(auth.seal(std::span<uint8_t>(buf.data(), 29), kind::kData, 1, 1, 1, 0), 0u);
  EXPECT_EQ(buf, std::vector<uint8_t>(kOverhead + 9, 0xEE));
  EXPECT_EQ(auth.seal(buf, kind::kData, 1, 1, 1, 9), buf.size());
}

// Rewrites header byte `at` and gives the packet a valid tag again, so that only
// the header check can refuse it.
std::vector<uint8_t> retagged(const Auth& auth, std::vector<uint8_t> pkt, std::size_t at,
                              uint8_t value) {
  pkt[at] = value;
  uint8_t mac[32];
  // The tag covers the header and payload, that is, everything before the last 16 bytes. It must
  // be computed after the byte is changed.
  auth.hmac({pkt.data(), pkt.size() - kTagLen}, mac);
  std::copy(mac, mac + kTagLen, pkt.end() - kTagLen);
  return pkt;
}

TEST(AuthOpen, Refusals) {
  const Auth auth("secret");
  const std::vector<uint8_t> good = sealed(auth, "0123456789");
  ASSERT_TRUE(auth.open(good));

  const std::vector<uint8_t> empty = sealed(auth, "");
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    // A reference, so the Auth objects have to be declared before the table and outlive it.
    const Auth& by;
  };
  const Auth other("secreT");
  const Auth longer("secret2");
  // The first packet is one byte below the 30-byte minimum. The retagged ones carry a valid tag
  // and must fail on magic or version alone; 0x21 and 0x01 keep kind 1 and change just the version
  // bits. The last has 39 bytes, long enough to be a packet, so its length alone does not rule it
  // out.
  const Case cases[] = {
      {"29 bytes", std::vector<uint8_t>(empty.begin(), empty.end() - 1), auth},
      {"magic 0xA6", retagged(auth, good, kOffMagic, 0xA6), auth},
      {"version 2", retagged(auth, good, kOffVersionKind, 0x21), auth},
      {"version 0", retagged(auth, good, kOffVersionKind, 0x01), auth},
      {"other secret", good, other},
      {"longer secret", good, longer},
      {"payload cut by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1), auth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.by.open(c.pkt));
  }
}

TEST(AuthOpen, EverySingleBitFlipIsRefused) {
  const Auth auth("secret");
  // 14 header, 20 payload and 16 tag bytes make 50, so 400 flips cover every part of the packet.
  const std::vector<uint8_t> good = sealed(auth, "twenty payload bytes", kind::kPing, 17, 1, 0);
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy for each flip keeps the difference to a single bit.
      std::vector<uint8_t> p = good;
      p[i] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(auth.open(p)) << "byte " << i << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace nimbulink::proto
