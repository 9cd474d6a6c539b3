// The tunnel packet: a 14-byte header, the payload, a 16-byte tag.
//
//   0      magic 0xA7
//   1      version (high nibble, 1) | kind (low nibble)
//   2      site: sender 1..255, 0 for the broker
//   3      reserved, 0 (covered by the tag)
//   4..11  sequence number, big-endian
//   12..13 port, big-endian (DATA: capture port; otherwise 0)
//   14..   payload
//   tail   first 16 bytes of HMAC-SHA-256(K, header || payload)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nimbulink::proto {

inline constexpr uint8_t kMagic = 0xA7;
inline constexpr uint8_t kVersion = 1;

inline constexpr std::size_t kOffMagic = 0;
inline constexpr std::size_t kOffVersionKind = 1;
inline constexpr std::size_t kOffSite = 2;
inline constexpr std::size_t kOffReserved = 3;
inline constexpr std::size_t kOffSeq = 4;
inline constexpr std::size_t kOffPort = 12;

inline constexpr std::size_t kHeaderLen = 14;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kOverhead = kHeaderLen + kTagLen;  // 30: smallest packet

namespace kind {
inline constexpr uint8_t kData = 1;
inline constexpr uint8_t kPing = 2;
inline constexpr uint8_t kPong = 3;
}  // namespace kind

// Who sent an authentic packet, as its site tells a receiver of site `own`:
// site 0 is the broker's (and the broker's own).
enum class From : uint8_t { Broker, OwnSite, OtherSite };
constexpr From sender_of(uint8_t site, uint8_t own) {
  if (site == 0) return From::Broker;
  return site == own ? From::OwnSite : From::OtherSite;
}

// What a receiver does with an authentic packet, by its kind and sender: one
// table per role, below.
enum class Take : uint8_t {
  Drop,    // unread
  Screen,  // through the sender's replay window, and no more
  Handle,  // its kind's work
};
// Rows by kind; row 0 stands for every kind the catalogue does not name
// (0 and 4..15). Columns by From.
using Takes = Take[4][3];
constexpr Take take(const Takes& table, uint8_t kind, From from) {
  return table[kind < 4 ? kind : 0][static_cast<uint8_t>(from)];
}

// An edge. (Its own site's packets are another edge's with the same number,
// or its own reflected.)
//   kind   broker    own site   other site
//   DATA   -         -          injected
//   PING   -         -          answered
//   PONG   listing   -          a direct path's answer
inline constexpr Takes kEdgeTakes = {
    {Take::Drop, Take::Drop, Take::Drop},      // other kinds
    {Take::Drop, Take::Drop, Take::Handle},    // DATA
    {Take::Drop, Take::Drop, Take::Handle},    // PING
    {Take::Handle, Take::Drop, Take::Handle},  // PONG
};

// The broker, whose own site is 0: a packet that claims site 0 is dropped
// and counted as a bad one, and no other is its own site's. From a site,
// every kind passes the site's replay window and so keeps the site online at
// its address.
//   kind           broker   own site   other site
//   DATA           -        -          relayed
//   PING           -        -          answered
//   PONG, others   -        -          the site kept online, no more
inline constexpr Takes kBrokerTakes = {
    {Take::Drop, Take::Drop, Take::Screen},  // other kinds
    {Take::Drop, Take::Drop, Take::Handle},  // DATA
    {Take::Drop, Take::Drop, Take::Handle},  // PING
    {Take::Drop, Take::Drop, Take::Screen},  // PONG
};

// The header's fields as an authentic packet carries them.
struct PacketHeader {
  uint64_t seq = 0;
  uint16_t port = 0;
  uint8_t kind = 0;
  uint8_t site = 0;
};

// The largest UDP payload over IPv4, and the DATA payload that fits in it.
inline constexpr std::size_t kMaxDatagram = 65507;
inline constexpr std::size_t kMaxDataPayload = kMaxDatagram - kOverhead;  // 65477
static_assert(kMaxDataPayload == 65477);

// PING: 8-byte timestamp; edge PONG: the echoed 8 bytes.
inline constexpr std::size_t kTimestampLen = 8;
inline constexpr std::size_t kPingLen = kOverhead + kTimestampLen;  // 38
static_assert(kPingLen == 38);

// Broker PONG payload: timestamp, count, online sites, endpoint records.
inline constexpr std::size_t kPongCountOffset = 8;
inline constexpr std::size_t kPongListOffset = 9;
inline constexpr std::size_t kMaxOnline = 255;
inline constexpr std::size_t kRecordV4Len = 8;   // site, 4, address, port
inline constexpr std::size_t kRecordV6Len = 20;  // site, 6, address, port
inline constexpr std::size_t kMaxBrokerPong =
    kOverhead + kPongListOffset + kMaxOnline + (kMaxOnline - 1) * kRecordV6Len;
static_assert(kMaxBrokerPong == 5374);

// Buffer sizes: every receive buffer holds any UDP datagram.
inline constexpr std::size_t kRecvBufLen = 65536;
inline constexpr std::size_t kCtlBufLen = 64;
inline constexpr std::size_t kPongBufLen = 8192;
static_assert(kMaxBrokerPong <= kPongBufLen);
static_assert(kPingLen <= kCtlBufLen);

inline void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t get_u16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The payload of an opened packet: bytes 14 .. length - 17.
inline std::span<const uint8_t> payload_of(std::span<const uint8_t> packet) {
  return packet.subspan(kHeaderLen, packet.size() - kOverhead);
}

// Where the payload is written in a buffer that is then sealed in place:
// behind the header, with room left for the tag.
inline std::span<uint8_t> payload_room(std::span<uint8_t> buf) {
  if (buf.size() < kOverhead) return {};
  return buf.subspan(kHeaderLen, buf.size() - kOverhead);
}

// A captured datagram is received at the payload position of its buffer and
// sealed there in place; it is cut to kMaxDataPayload so that the packet
// still fits one UDP datagram.
inline std::span<uint8_t> capture_room(std::span<uint8_t> buf) {
  const std::span<uint8_t> room = payload_room(buf);
  return room.first(room.size() < kMaxDataPayload ? room.size() : kMaxDataPayload);
}

// What a datagram that failed authentication claims to be, for the line that
// reports it: nothing unless it is as long as a packet and has the magic.
struct ClaimedHeader {
  uint8_t site = 0;
  uint8_t version = 0;
};
inline std::optional<ClaimedHeader> peek_header(std::span<const uint8_t> datagram) {
  if (datagram.size() < kOverhead || datagram[kOffMagic] != kMagic) return std::nullopt;
  return ClaimedHeader{datagram[kOffSite], static_cast<uint8_t>(datagram[kOffVersionKind] >> 4)};
}

}  // namespace nimbulink::proto
