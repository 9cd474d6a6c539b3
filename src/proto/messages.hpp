// The payloads of PING and PONG, and the broker PONG's endpoint records: a
// writer beside each reader. Writers fill the payload room of a buffer that is
// then sealed in place; readers take an opened packet's payload and check its
// length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/wire.hpp"
#include "util/addr.hpp"

namespace nimbulink::proto {

// PING: the sender's 8-byte timestamp. A longer payload is read as its first
// 8 bytes.
//
// Only the sender reads the time in it, but its low bits say where it went:
// this program's edges stamp every PING with its destination's site (0: the
// broker) in bits 2..9, and with which of that site's addresses in bits 0..1,
// so that a copy of a PING sent to one receiver is told apart at another,
// and a PONG counts only as the answer from where its PING went.
struct Ping {
  static constexpr uint64_t kDestinationBits = 10;
  static constexpr uint64_t kDestinationMask = (uint64_t{1} << kDestinationBits) - 1;

  uint64_t timestamp = 0;

  // The site a stamp says its PING was sent to, and its place among the
  // addresses pinged there (0..3).
  static uint8_t site_of(uint64_t stamp) { return static_cast<uint8_t>(stamp >> 2); }
  static uint8_t slot_of(uint64_t stamp) { return static_cast<uint8_t>(stamp & 3); }
  // A stamp from a time (its destination bits cleared) and a destination.
  static uint64_t stamp(uint64_t time, uint8_t site, uint8_t slot) {
    return (time & ~kDestinationMask) | (uint64_t{site} << 2) | (slot & 3u);
  }

  static std::optional<Ping> read(std::span<const uint8_t> payload);
  // Writes the payload into `room` (at least 8 bytes); returns its length.
  std::size_t write(std::span<uint8_t> room) const;
};

// An edge's PONG: the 8 bytes of the PING it answers, echoed.
struct PeerPong {
  uint64_t echo = 0;

  static std::optional<PeerPong> read(std::span<const uint8_t> payload);
  std::size_t write(std::span<uint8_t> room) const;
};

// Appends one endpoint record at `out` (room for 20 bytes): family 4 for IPv4
// and IPv4-mapped IPv6 addresses, family 6 otherwise. Returns 8 or 20, or 0
// for an address of no family.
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

// Writes a broker PONG payload into `room`: the echoed timestamp, the online
// list (cut to kMaxOnline sites), then the records added one by one. It never
// writes past `room`; kMaxBrokerPong - kOverhead bytes hold any PONG.
class BrokerPongWriter {
 public:
  BrokerPongWriter(std::span<uint8_t> room, uint64_t timestamp, std::span<const uint8_t> online);

  // Appends the endpoint record of `site`; false, and nothing written, when
  // fewer than 20 bytes of room are left.
  bool add_record(uint8_t site, const util::SockAddr& addr);
  // The payload's length so far.
  std::size_t size() const { return len_; }

 private:
  std::span<uint8_t> room_;
  std::size_t len_ = 0;
};

}  // namespace nimbulink::proto
