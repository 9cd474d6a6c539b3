// The edge's key and sequence number: everything it sends is sealed here as
// its own site with the next number, and everything it receives is opened
// here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/auth.hpp"
#include "proto/messages.hpp"
#include "proto/wire.hpp"

namespace nimbulink::edge {

class Sealer {
 public:
  // The numbers start at `wall` (at least 1), so that a restarted edge
  // continues above what its peers' replay windows have seen.
  Sealer(const proto::Auth& auth, uint8_t site, uint64_t wall);

  // DATA captured on `port`: the `n` bytes at the payload position of `buf`
  // (proto::capture_room), sealed there in place. The packet is a view of
  // `buf`; `dup` copies of it share one number.
  std::span<const uint8_t> data(std::span<uint8_t> buf, uint16_t port, std::size_t n);

  // A PING or an edge PONG, in the control buffer: good until the next one.
  std::span<const uint8_t> ping(const proto::Ping& ping);
  std::span<const uint8_t> pong(const proto::PeerPong& pong);

  // The header of an authentic packet, or nothing.
  std::optional<proto::PacketHeader> authenticate(std::span<const uint8_t> packet) const {
    return auth_.open(packet);
  }

  uint64_t seq() const { return seq_; }

 private:
  std::span<const uint8_t> control(uint8_t kind, std::size_t n);

  proto::Auth auth_;
  uint8_t site_;
  uint64_t seq_;
  std::array<uint8_t, proto::kCtlBufLen> ctl_{};
};

}  // namespace nimbulink::edge
