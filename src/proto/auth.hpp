// Packet authentication: HMAC-SHA-256 truncated to 16 bytes, with the key
// schedule absorbed once so that each packet costs only its own bytes.
#pragma once

// The SHA256_CTX functions are deprecated in OpenSSL 3, but their state is a plain
// struct that copies without allocating, unlike an EVP_MD_CTX: keep them unflagged.
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10101000L
#endif

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/wire.hpp"

namespace nimbulink::proto {

// "nimbulink-v1-hmac": hashed in front of the secret to derive the key.
inline constexpr std::string_view kKeyLabel = "nimbulink-v1-hmac";
static_assert(kKeyLabel.size() == 17);

class Auth {
 public:
  // K = SHA-256(label || secret); inner and outer HMAC states precomputed.
  explicit Auth(std::span<const uint8_t> secret);
  explicit Auth(std::string_view secret);
  // The same from a secret loaded at start-up, which is wiped once the key
  // schedule is derived: only the schedule is kept.
  static Auth from_secret(std::string&& secret);

  // HMAC-SHA-256 states for `key` used as the HMAC key itself (a key longer than
  // 64 bytes is hashed first), without the label derivation: lets the
  // precomputed-state path be checked against published HMAC vectors.
  static Auth from_hmac_key(std::span<const uint8_t> key);

  // Writes the header around the n payload bytes already at offset 14 of `buf`
  // and the tag behind them; returns n + 30. Only the low nibble of `kind` is
  // used. `buf` must hold n + 30 bytes; a smaller one is left untouched and 0
  // is returned.
  std::size_t seal(std::span<uint8_t> buf, uint8_t kind, uint8_t site, uint64_t seq, uint16_t port,
                   std::size_t n) const;

  // The header of an authentic packet, or nothing. Reads only `packet`.
  std::optional<PacketHeader> open(std::span<const uint8_t> packet) const;

  // The full 32-byte HMAC of `data` through the precomputed states.
  void hmac(std::span<const uint8_t> data, uint8_t out[32]) const;

 private:
  Auth() = default;

  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

}  // namespace nimbulink::proto
