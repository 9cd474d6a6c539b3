/*
 * Seals outgoing packets under one counter that DATA, PING and PONG share, raised before each
 * seal, because receivers keep a single replay window per site for all kinds.
 */
#include "edge/sealer.hpp"

#include "util/time.hpp"

namespace nimbulink::edge {

Sealer::Sealer(const proto::Auth& auth, uint8_t site, uint64_t wall)
    : auth_(auth), site_(site), seq_(util::wall_ns_at_least_1(wall)) {}

std::span<const uint8_t> Sealer::data(std::span<uint8_t> buf, uint16_t port, std::size_t n) {
  seq_ += 1;
  return buf.first(auth_.seal(buf, proto::kind::kData, site_, seq_, port, n));
}

std::span<const uint8_t> Sealer::ping(const proto::Ping& ping) {
  // The payload must be in ctl_ before control() seals it, since the tag covers those bytes.
  return control(proto::kind::kPing, ping.write(proto::payload_room(ctl_)));
}

std::span<const uint8_t> Sealer::pong(const proto::PeerPong& pong) {
  return control(proto::kind::kPong, pong.write(proto::payload_room(ctl_)));
}

std::span<const uint8_t> Sealer::control(uint8_t kind, std::size_t n) {
  seq_ += 1;
  return {ctl_.data(), auth_.seal(ctl_, kind, site_, seq_, 0, n)};
}

}  // namespace nimbulink::edge
