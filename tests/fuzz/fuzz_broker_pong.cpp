// The broker-PONG reader on any payload, against a reading written out here
// byte by byte: the same timestamp, online list and records, every record
// re-encoded to its own bytes, and as many records as the payload holds. What
// was read is then written again with the broker's writer and read back: the
// same PONG, its records in their announced form.
//
// Input: the PONG payload.
#include <cstring>
#include <vector>

#include "fuzz/support.hpp"
#include "proto/messages.hpp"

namespace {

using namespace nimbulink;
using fuzz::check;

struct Expected {
  std::size_t online = 0;
  std::vector<std::size_t> records;  // offset of each record
  std::size_t end = 0;               // where the readable records end
};

Expected expected_reading(std::span<const uint8_t> p) {
  Expected e;
  e.online = std::min<std::size_t>(p[8], p.size() - 9);
  std::size_t pos = 9 + e.online;
  for (;;) {
    const std::size_t left = p.size() - pos;
    std::size_t len = 0;
    if (left >= 2 && p[pos + 1] == 4) len = 8;
    if (left >= 2 && p[pos + 1] == 6) len = 20;
    if (len == 0 || left < len) break;
    e.records.push_back(pos);
    pos += len;
  }
  e.end = pos;
  return e;
}

void check_record(const proto::EndpointRecord& rec, std::span<const uint8_t> bytes) {
  check(rec.site == bytes[0], "a record's site is its first byte");
  check(rec.addr.flowinfo == 0 && rec.addr.scope == 0, "a record has no flow label or scope");
  uint8_t again[proto::kRecordV6Len] = {};
  const std::size_t n = proto::write_endpoint_record(again, rec.site, rec.addr);
  const bool mapped = bytes[1] == 6 && rec.addr.is_v4_mapped();
  if (!mapped) {
    check(n == bytes.size() && std::memcmp(again, bytes.data(), n) == 0,
          "a record re-encodes to its own bytes");
    return;
  }
  // An IPv4-mapped address is announced in the IPv4 form.
  check(n == proto::kRecordV4Len && again[1] == 4 && std::memcmp(again + 2, &bytes[14], 4) == 0 &&
            std::memcmp(again + 6, &bytes[18], 2) == 0,
        "a mapped IPv6 record re-encodes as its IPv4 form");
}

// The PONG written from a reading reads back as that reading.
void check_round_trip(const proto::BrokerPong& first,
                      const std::vector<proto::EndpointRecord>& recs, std::size_t size) {
  std::vector<uint8_t> room(size + proto::kRecordV6Len);
  proto::BrokerPongWriter writer(room, first.timestamp(), first.online());
  std::size_t len = proto::kPongListOffset + first.online().size();
  for (const proto::EndpointRecord& r : recs) {
    check(writer.add_record(r.site, r.addr), "a reading's records fit where they came from");
    len += r.addr.unmapped().is_v4() ? proto::kRecordV4Len : proto::kRecordV6Len;
  }
  check(writer.size() == len, "the written PONG holds the list and each record once");

  std::optional<proto::BrokerPong> again =
      proto::BrokerPong::read(std::span<const uint8_t>(room.data(), writer.size()));
  check(again && again->timestamp() == first.timestamp(), "the timestamp reads back");
  check(std::equal(first.online().begin(), first.online().end(), again->online().begin(),
                   again->online().end()),
        "the online list reads back");
  proto::EndpointRecord rec;
  for (const proto::EndpointRecord& r : recs) {
    check(again->next_record(rec) && rec.site == r.site && rec.addr == r.addr.unmapped(),
          "every record reads back, IPv4-mapped ones as IPv4");
  }
  check(!again->next_record(rec), "the written PONG has no other records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> payload(data, size);
  std::optional<proto::BrokerPong> pong = proto::BrokerPong::read(payload);
  if (size < proto::kPongListOffset) {
    check(!pong, "a payload shorter than 9 bytes is no PONG");
    return 0;
  }
  check(pong.has_value(), "a payload of 9 bytes or more is read");

  const Expected e = expected_reading(payload);
  check(pong->timestamp() == proto::get_u64(data), "the timestamp is the first 8 bytes");
  check(pong->online().size() == e.online && pong->online().data() == data + 9,
        "the online list is the counted bytes after the count, cut to the payload");

  const proto::BrokerPong first = *pong;
  std::vector<proto::EndpointRecord> recs;
  proto::EndpointRecord rec;
  while (pong->next_record(rec)) {
    check(recs.size() < e.records.size(), "no more records than the payload holds");
    const std::size_t at = e.records[recs.size()];
    const std::size_t len = payload[at + 1] == 4 ? proto::kRecordV4Len : proto::kRecordV6Len;
    check_record(rec, payload.subspan(at, len));
    recs.push_back(rec);
  }
  check(recs.size() == e.records.size(), "every whole record up to the first bad one is read");
  check(!pong->next_record(rec), "the end of the records stays the end");
  check(e.end <= size, "records never reach past the payload");
  check_round_trip(first, recs, size);
  return 0;
}
