// The payloads of DATA, PING and PONG, and the broker PONG's endpoint records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/wire.hpp"
#include "util/addr.hpp"

namespace nimbulink::proto {

// Writes an 8-byte timestamp (or echo) into the payload position of `buf`.
inline void write_timestamp(std::span<uint8_t> buf, uint64_t t) {
  put_u64(buf.data() + kHeaderLen, t);
}

// Appends one endpoint record at `out` (room for 20 bytes): family 4 for IPv4
// and IPv4-mapped IPv6 addresses, family 6 otherwise. Returns 8 or 20.
std::size_t write_endpoint_record(uint8_t* out, uint8_t site, const util::SockAddr& addr);

struct EndpointRecord {
  uint8_t site = 0;
  util::SockAddr addr;  // IPv6: flow information and scope 0
};

// Reads a broker PONG payload without copying it.
class BrokerPong {
 public:
  // Nothing for a payload shorter than 9 bytes.
  static std::optional<BrokerPong> read(std::span<const uint8_t> payload);

  uint64_t timestamp() const { return get_u64(payload_.data()); }
  // The online list, cut to what the payload holds.
  std::span<const uint8_t> online() const { return online_; }
  // The next endpoint record; false once fewer than 2 bytes remain, at an
  // unknown family, or at a record cut short.
  bool next_record(EndpointRecord& out);

 private:
  BrokerPong(std::span<const uint8_t> payload, std::span<const uint8_t> online, std::size_t pos)
      : payload_(payload), online_(online), pos_(pos) {}

  std::span<const uint8_t> payload_;
  std::span<const uint8_t> online_;
  std::size_t pos_;
};

}  // namespace nimbulink::proto
