// The forwarders' HMAC-SHA-256: the protocol's key, K = SHA-256(label ||
// secret), with both pad blocks absorbed once, as the real system does it;
// tags are the first 16 bytes. The reference the benchmarks measure against.
#pragma once

// The SHA256_CTX functions are deprecated in OpenSSL 3 but copy without
// allocating; the same choice as the system's own authentication.
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10101000L
#endif

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/auth.hpp"
#include "proto/wire.hpp"

namespace nimbulink::bench {

struct HmacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit HmacKey(std::string_view secret) {
    uint8_t block[64] = {};
    SHA256_CTX k;
    SHA256_Init(&k);
    SHA256_Update(&k, proto::kKeyLabel.data(), proto::kKeyLabel.size());
    SHA256_Update(&k, secret.data(), secret.size());
    SHA256_Final(block, &k);
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, 64);
  }

  void mac(const uint8_t* p, std::size_t n, uint8_t out[32]) const {
    SHA256_CTX c = inner;
    SHA256_Update(&c, p, n);
    SHA256_Final(out, &c);
    c = outer;
    SHA256_Update(&c, out, 32);
    SHA256_Final(out, &c);
  }

  bool check(const uint8_t* p, std::size_t n) const {
    if (n < proto::kOverhead) return false;
    uint8_t m[32];
    mac(p, n - proto::kTagLen, m);
    return CRYPTO_memcmp(m, p + n - proto::kTagLen, proto::kTagLen) == 0;
  }
};

}  // namespace nimbulink::bench
