// The minimal programs the benchmarks measure the real processes against:
// single-threaded UDP forwarders that pay the same HMAC-SHA-256 costs, with
// the protocol's key, K = SHA-256(label || secret), both pad blocks absorbed
// once as the real system does it, and tags of 16 bytes.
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
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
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

// A forwarder's work on each packet: what the real processes pay for it.
enum class Work {
  Seal,    // datagram in, header and tag added, as edge A's capture path
  Verify,  // packet in, tag checked, the packet out unchanged, as the broker's relay
  Strip,   // packet in, tag checked, the payload out, as edge B's injection
};

// How it sends one packet to several destinations.
enum class Fanout {
  SendtoEach,   // one sendto per copy, as the broker and the edge do
  OneSendmmsg,  // one sendmmsg per packet
};

struct Forwarding {
  Work work = Work::Verify;
  std::vector<sockaddr_in> to;
  Fanout fanout = Fanout::SendtoEach;
  int cpu = -1;  // pinned there, if any
};

// A child process that receives at `fd` (a blocking socket), does the work
// and sends on: one thread, one packet at a time. Sealed packets are of
// site 1, port 5000, numbered from the wall clock on.
inline pid_t start_forwarder(int fd, std::string_view secret, const Forwarding& f) {
  const pid_t parent = ::getpid();
  return fork_child([&] {
    pin_to_cpu(f.cpu);
    const HmacKey key(secret);
    set_receive_timeout(fd, 500);
    static uint8_t buf[65536];
    const bool seal = f.work == Work::Seal;
    uint8_t* const in = seal ? buf + proto::kHeaderLen : buf;
    const std::size_t room = seal ? proto::kMaxDataPayload : sizeof buf;
    std::vector<mmsghdr> msgs(f.to.size());
    iovec iov{buf, 0};
    for (std::size_t i = 0; i < f.to.size(); ++i) msgs[i] = message(&iov, &f.to[i]);
    uint64_t seq = first_sequence();
    for (;;) {
      const ssize_t r = receive_unless_orphaned(fd, in, room, parent);
      if (r < 0) continue;
      auto n = static_cast<std::size_t>(r);
      const uint8_t* out = buf;
      switch (f.work) {
        case Work::Seal: {
          buf[0] = proto::kMagic;
          buf[1] = static_cast<uint8_t>(proto::kVersion << 4 | proto::kind::kData);
          buf[2] = 1;
          buf[3] = 0;
          proto::put_u64(buf + proto::kOffSeq, ++seq);
          proto::put_u16(buf + proto::kOffPort, 5000);
          uint8_t m[32];
          key.mac(buf, proto::kHeaderLen + n, m);
          std::memcpy(buf + proto::kHeaderLen + n, m, proto::kTagLen);
          n += proto::kOverhead;
          break;
        }
        case Work::Verify:
          if (!key.check(buf, n)) continue;
          break;
        case Work::Strip:
          if (!key.check(buf, n)) continue;
          out = buf + proto::kHeaderLen;
          n -= proto::kOverhead;
          break;
      }
      if (f.fanout == Fanout::SendtoEach) {
        for (const sockaddr_in& to : f.to) send_to(fd, out, n, to);
        continue;
      }
      iov = {const_cast<uint8_t*>(out), n};
      for (std::size_t done = 0; done < msgs.size();) {
        const int sent =
            ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
        done += sent > 0 ? static_cast<std::size_t>(sent) : 1;  // past a failing one
      }
    }
  });
}

}  // namespace nimbulink::bench
