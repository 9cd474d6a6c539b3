/*
 * Converts PING and PONG payloads to and from their wire bytes, working directly in the caller's
 * buffers. PING and an edge's PONG are a single timestamp and share one pair of helpers. A broker
 * PONG is a timestamp, a count byte, the online sites and then endpoint records up to the
 * payload's end. Its reader keeps a cursor that next_record() advances, and its writer keeps a
 * length that add_record() extends, so records come out in the order they were added.
 */
#include "proto/messages.hpp"

#include <algorithm>
#include <cstring>

namespace nimbulink::proto {
namespace {

constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

std::optional<uint64_t> read_timestamp(std::span<const uint8_t> payload) {
  if (payload.size() < kTimestampLen) return std::nullopt;
  return get_u64(payload.data());
}

std::size_t write_timestamp(std::span<uint8_t> room, uint64_t t) {
  if (room.size() < kTimestampLen) return 0;
  put_u64(room.data(), t);
  return kTimestampLen;
}

}  // namespace

std::optional<Ping> Ping::read(std::span<const uint8_t> payload) {
  const std::optional<uint64_t> t = read_timestamp(payload);
  if (!t) return std::nullopt;
  return Ping{*t};
}

std::size_t Ping::write(std::span<uint8_t> room) const {
  return write_timestamp(room, timestamp);
}

std::optional<PeerPong> PeerPong::read(std::span<const uint8_t> payload) {
  const std::optional<uint64_t> t = read_timestamp(payload);
  if (!t) return std::nullopt;
  return PeerPong{*t};
}

std::size_t PeerPong::write(std::span<uint8_t> room) const {
  return write_timestamp(room, echo);
}

std::size_t write_endpoint_record(uint8_t* out, uint8_t site, const util::SockAddr& addr) {
  // Unmapping first sends ::ffff:a.b.c.d as an 8-byte IPv4 record: site, family, 4 address bytes
  // and 2 port bytes.
  const util::SockAddr a = addr.unmapped();
  out[0] = site;
  if (a.is_v4()) {
    out[1] = kFamily4;
    std::memcpy(out + 2, a.bytes.data(), 4);
    put_u16(out + 6, a.port);
    return kRecordV4Len;
  }
  if (a.is_v6()) {
    out[1] = kFamily6;
    std::memcpy(out + 2, a.bytes.data(), 16);
    put_u16(out + 18, a.port);
    return kRecordV6Len;
  }
  return 0;  // no address: nothing to announce
}

std::optional<BrokerPong> BrokerPong::read(std::span<const uint8_t> payload) {
  if (payload.size() < kPongListOffset) return std::nullopt;
  // The count byte may claim more than is there: a 12-byte payload with count 5 has 3 bytes after
  // offset 9, so n is 3 and no records follow.
  const std::size_t n =
      std::min<std::size_t>(payload[kPongCountOffset], payload.size() - kPongListOffset);
  return BrokerPong(payload, payload.subspan(kPongListOffset, n), kPongListOffset + n);
}

bool BrokerPong::next_record(EndpointRecord& out) {
  // pos_ never passes the payload's end, because each advance is checked against `left`, so this
  // cannot wrap.
  const std::size_t left = payload_.size() - pos_;
  if (left < 2) return false;
  const uint8_t* r = payload_.data() + pos_;
  if (r[1] == kFamily4 && left >= kRecordV4Len) {
    out.site = r[0];
    out.addr = util::SockAddr::v4({r[2], r[3], r[4], r[5]}, get_u16(r + 6));
    pos_ += kRecordV4Len;
    return true;
  }
  if (r[1] == kFamily6 && left >= kRecordV6Len) {
    util::Ipv6 a;
    std::memcpy(a.data(), r + 2, a.size());
    out.site = r[0];
    out.addr = util::SockAddr::v6(a, get_u16(r + 18), 0, 0);
    pos_ += kRecordV6Len;
    return true;
  }
  // A record of unknown family has no known length to skip; moving to the end makes later calls
  // return false too.
  pos_ = payload_.size();  // unknown family or a record cut short: the rest is ignored
  return false;
}

BrokerPongWriter::BrokerPongWriter(std::span<uint8_t> room, uint64_t timestamp,
                                   std::span<const uint8_t> online)
    : room_(room) {
  // len_ stays 0, and add_record() then refuses as well, since such a room is below 20 bytes.
  if (room.size() < kPongListOffset) return;
  const std::size_t count = std::min({online.size(), kMaxOnline, room.size() - kPongListOffset});
  put_u64(room.data(), timestamp);
  // The count is a single byte, so kMaxOnline must not exceed 255.
  room[kPongCountOffset] = static_cast<uint8_t>(count);
  std::memcpy(room.data() + kPongListOffset, online.data(), count);
  len_ = kPongListOffset + count;
}

bool BrokerPongWriter::add_record(uint8_t site, const util::SockAddr& addr) {
  // The larger size is required whatever the family: with 19 bytes left, even an 8-byte IPv4
  // record is refused.
  if (room_.size() - len_ < kRecordV6Len) return false;
  // An address of no family adds 0 to the length, so the next record overwrites its site byte; the
  // result is still true.
  len_ += write_endpoint_record(room_.data() + len_, site, addr);
  return true;
}

}  // namespace nimbulink::proto
