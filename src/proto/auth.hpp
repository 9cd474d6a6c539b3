// Packet authentication: HMAC-SHA-256 truncated to 16 bytes, with the key
// schedule absorbed once so that each packet costs only its own bytes.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/wire.hpp"

namespace nimbulink::proto {

// "nimbulink-v1-hmac": hashed in front of the secret to derive the key.
inline constexpr std::string_view kKeyLabel = "nimbulink-v1-hmac";
static_assert(kKeyLabel.size() == 17);

struct PacketHeader {
  uint64_t seq = 0;
  uint16_t port = 0;
  uint8_t kind = 0;
  uint8_t site = 0;
};

class Auth {
 public:
  // K = SHA-256(label || secret); inner and outer HMAC states precomputed.
  explicit Auth(std::span<const uint8_t> secret);
  explicit Auth(std::string_view secret);

  // Writes the header around the n payload bytes already at offset 14 of `buf`
  // and the tag behind them; returns n + 30. `buf` must hold n + 30 bytes.
  std::size_t seal(std::span<uint8_t> buf, uint8_t kind, uint8_t site, uint64_t seq,
                   uint16_t port, std::size_t n) const;

  // The header of an authentic packet, or nothing. Reads only `packet`.
  std::optional<PacketHeader> open(std::span<const uint8_t> packet) const;

  // The full 32-byte HMAC of `data` through the precomputed states.
  void hmac(std::span<const uint8_t> data, uint8_t out[32]) const;

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

}  // namespace nimbulink::proto
