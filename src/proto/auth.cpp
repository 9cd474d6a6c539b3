// The SHA256_CTX functions are deprecated in OpenSSL 3, but their state is a plain
// struct that copies without allocating, unlike an EVP_MD_CTX: keep them unflagged.
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10101000L
#endif

#include "proto/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace nimbulink::proto {
namespace {

// SHA-256's input block; a key of exactly this length is used as it is, and a longer one is
// replaced by its 32-byte digest.
constexpr std::size_t kBlockLen = 64;

// The HMAC key set-up of RFC 2104: the states after absorbing the key block
// (key, zero-padded to 64 bytes) XOR 0x36 and XOR 0x5C.
void absorb_key(std::span<const uint8_t> key, SHA256_CTX& inner, SHA256_CTX& outer) {
  uint8_t block[kBlockLen] = {};
  if (key.size() > kBlockLen) {
    // Not the one-shot SHA256(): it goes through EVP, which a static build
    // then carries whole (some 3 MB).
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, key.data(), key.size());
    SHA256_Final(block, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  } else if (!key.empty()) {
    // The rest of the block stays zero, which is the padding. An empty key skips the copy, because
    // its data pointer may be null.
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlockLen];
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, kBlockLen);
  // Starts from block again, since pad now holds the key under the other mask.
  for (std::size_t i = 0; i < kBlockLen; ++i) pad[i] = block[i] ^ 0x5C;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, kBlockLen);
  // Block and pad each reveal the key, by a plain XOR with a constant in pad's case, so neither
  // may stay on the stack.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

}  // namespace

// Hashing the label and then the secret equals hashing their concatenation. The 32-byte result is
// shorter than a block, so absorb_key pads it rather than hashing it again.
Auth::Auth(std::span<const uint8_t> secret) {
  uint8_t k[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, kKeyLabel.data(), kKeyLabel.size());
  SHA256_Update(&ctx, secret.data(), secret.size());
  SHA256_Final(k, &ctx);
  absorb_key(k, inner_, outer_);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

Auth::Auth(std::string_view secret)
    : Auth(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()),
                                    secret.size())) {}

Auth Auth::from_secret(std::string&& secret) {
  const Auth a{std::string_view(secret)};
  // Wiped only after the constructor has read the bytes in place; the caller's string keeps its
  // length but holds zeros.
  OPENSSL_cleanse(secret.data(), secret.size());
  return a;
}

Auth Auth::from_hmac_key(std::span<const uint8_t> key) {
  Auth a;
  absorb_key(key, a.inner_, a.outer_);
  return a;
}

void Auth::hmac(std::span<const uint8_t> data, uint8_t out[32]) const {
  // Works on a copy, so the precomputed state stays intact for the next packet and the method can
  // be const.
  SHA256_CTX ctx = inner_;
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out, &ctx);
  ctx = outer_;
  // out holds the inner digest here and is absorbed before the final call overwrites it, so it
  // must have room for all 32 bytes.
  SHA256_Update(&ctx, out, SHA256_DIGEST_LENGTH);
  SHA256_Final(out, &ctx);
}

std::size_t Auth::seal(std::span<uint8_t> buf, uint8_t kind, uint8_t site, uint64_t seq,
                       uint16_t port, std::size_t n) const {
  // The first test keeps the subtraction from wrapping. A 64-byte buffer takes n = 34 and returns
  // 64; n = 35 returns 0.
  if (n > buf.size() || buf.size() - n < kOverhead) return 0;
  uint8_t* p = buf.data();
  p[kOffMagic] = kMagic;
  // Version 1 with kind 2 gives 0x12.
  p[kOffVersionKind] = static_cast<uint8_t>(kVersion << 4 | (kind & 0x0F));
  p[kOffSite] = site;
  p[kOffReserved] = 0;
  put_u64(p + kOffSeq, seq);
  put_u16(p + kOffPort, port);
  uint8_t mac[SHA256_DIGEST_LENGTH];
  // The tag covers the header as well, so every header field must be written before this point.
  hmac({p, kHeaderLen + n}, mac);
  std::memcpy(p + kHeaderLen + n, mac, kTagLen);
  return n + kOverhead;
}

std::optional<PacketHeader> Auth::open(std::span<const uint8_t> packet) const {
  // Guarantees that the header and tag reads stay inside the packet and that body is at least 14.
  if (packet.size() < kOverhead) return std::nullopt;
  const uint8_t* p = packet.data();
  if (p[kOffMagic] != kMagic) return std::nullopt;
  if (p[kOffVersionKind] >> 4 != kVersion) return std::nullopt;
  const std::size_t body = packet.size() - kTagLen;
  uint8_t mac[SHA256_DIGEST_LENGTH];
  hmac({p, body}, mac);
  // Compares in constant time, so timing does not tell how many tag bytes matched. In a 38-byte
  // PING, body is 22 and the tag fills bytes 22 to 37.
  if (CRYPTO_memcmp(mac, p + body, kTagLen) != 0) return std::nullopt;
  // A valid tag says nothing about freshness: a repeated packet opens again, and Replay judges its
  // sequence number.
  return PacketHeader{get_u64(p + kOffSeq), get_u16(p + kOffPort),
                      static_cast<uint8_t>(p[kOffVersionKind] & 0x0F), p[kOffSite]};
}

}  // namespace nimbulink::proto
