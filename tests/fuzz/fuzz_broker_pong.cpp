// The broker-PONG reader on any payload, against a reading written out here
// byte by byte: the same timestamp, online list and records, every record
// re-encoded to its own bytes, and as many records as the payload holds.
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

  std::size_t n = 0;
  proto::EndpointRecord rec;
  while (pong->next_record(rec)) {
    check(n < e.records.size(), "no more records than the payload holds");
    const std::size_t at = e.records[n];
    const std::size_t len = payload[at + 1] == 4 ? proto::kRecordV4Len : proto::kRecordV6Len;
    check_record(rec, payload.subspan(at, len));
    ++n;
  }
  check(n == e.records.size(), "every whole record up to the first bad one is read");
  check(!pong->next_record(rec), "the end of the records stays the end");
  check(e.end <= size, "records never reach past the payload");
  return 0;
}
