/*
 * Checks the byte layout of the payloads carried inside sealed packets: the broker's pong with its
 * online list and endpoint records, the 8-byte timestamps, and the header peek for unauthenticated
 * datagrams. Expected payloads are put together by hand with cat() and record(), then compared
 * with what the writers produce or fed to the readers. Reading a pong goes in order: read() takes
 * the timestamp and list, then next_record() walks the records until the first one it cannot take.
 * Short input must shorten the result, and short output room must never be overrun.
 */
#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "proto/auth.hpp"

namespace nimbulink::proto {
namespace {

using util::SockAddr;

// Reads as 0x1122334455667788 in big-endian order; with eight different bytes a swapped order
// cannot pass.
const std::vector<uint8_t> kStamp = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The buffer has the size of the longest record, family 6. An address that cannot be written
// yields length 0 and so an empty vector.
std::vector<uint8_t> record(uint8_t site, const SockAddr& a) {
  uint8_t out[kRecordV6Len];
  return {out, out + write_endpoint_record(out, site, a)};
}

// Braced numbers in the calls are elements, not sizes: {0} is one zero byte, such as an online
// count of 0.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Advances the caller's pong to its end, so a second call on the same object would find nothing
// more.
std::vector<EndpointRecord> all_records(BrokerPong& pong) {
  std::vector<EndpointRecord> out;
  EndpointRecord r;
  while (pong.next_record(r)) out.push_back(r);
  return out;
}

const SockAddr kSite7 = SockAddr::v4({198, 51, 100, 7}, 40000);
// The IPv4-mapped IPv6 form of the address in kSite7.
const util::Ipv6 kMapped7 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7};
const util::Ipv6 kDoc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// Sites 3 and 7 online, 7 last seen at 198.51.100.7:40000; site 3 pings.
TEST(BrokerPong, WorkedExample) {
  const std::vector<uint8_t> payload = cat({kStamp, {2, 3, 7}, record(7, kSite7)});
  EXPECT_EQ(payload,
            cat({kStamp, {0x02, 0x03, 0x07, 0x07, 0x04, 0xC6, 0x33, 0x64, 0x07, 0x9C, 0x40}}));
  // The broker's writer gives the same bytes.
  std::vector<uint8_t> room(64, 0xEE);
  BrokerPongWriter writer(room, 0x1122334455667788u, std::vector<uint8_t>{3, 7});
  EXPECT_TRUE(writer.add_record(7, kSite7));
  EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + writer.size()), payload);

  const Auth auth("secret");
  std::vector<uint8_t> buf(kPongBufLen);
  std::copy(payload.begin(), payload.end(), buf.begin() + kHeaderLen);
  const std::size_t len = auth.seal(buf, kind::kPong, 0, 99, 0, payload.size());
  // The 19 payload bytes plus 30 of header and tag.
  ASSERT_EQ(len, 49u);
  // Cut to the sealed length, because the tag is expected at the end of the span, not at the end
  // of the larger buffer.
  const std::span<const uint8_t> pkt(buf.data(), len);
  const auto h = auth.open(pkt);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->site, 0);
  EXPECT_EQ(h->port, 0);

  auto pong = BrokerPong::read(payload_of(pkt));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->timestamp(), 0x1122334455667788u);
  EXPECT_EQ(std::vector<uint8_t>(pong->online().begin(), pong->online().end()),
            (std::vector<uint8_t>{3, 7}));
  const auto recs = all_records(*pong);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].site, 7);
  EXPECT_EQ(recs[0].addr, kSite7);
}

TEST(EndpointRecord, Families) {
  // A mapped address goes out as family 4, byte for byte like the plain one.
  EXPECT_EQ(record(7, SockAddr::v6(kMapped7, 40000, 3, 2)), record(7, kSite7));

  const std::vector<uint8_t> v6 = record(9, SockAddr::v6(kDoc6, 0x1234, 77, 5));
  // Site, family, 16 address bytes and a 2-byte port, 20 in all; the port is big-endian.
  ASSERT_EQ(v6.size(), kRecordV6Len);
  EXPECT_EQ(v6[0], 9);
  EXPECT_EQ(v6[1], 6);
  EXPECT_EQ(std::vector<uint8_t>(v6.begin() + 2, v6.begin() + 18),
            std::vector<uint8_t>(kDoc6.begin(), kDoc6.end()));
  EXPECT_EQ(v6[18], 0x12);
  EXPECT_EQ(v6[19], 0x34);

  // Read back: flow information and scope are not carried.
  const std::vector<uint8_t> payload = cat({kStamp, {0}, v6});
  auto pong = BrokerPong::read(payload);
  ASSERT_TRUE(pong);
  const auto recs = all_records(*pong);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].addr, SockAddr::v6(kDoc6, 0x1234, 0, 0));

  // A default-constructed address has no family to send, so nothing is written.
  EXPECT_TRUE(record(1, SockAddr{}).empty());
}

TEST(BrokerPong, TruncatedAndMalformed) {
  const std::vector<uint8_t> r7 = record(7, kSite7);
  const std::vector<uint8_t> r9 = record(9, SockAddr::v6(kDoc6, 443));
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> online;
    std::vector<uint8_t> record_sites;
  };
  // A count larger than the payload takes all bytes that are left, so in the second case the
  // record's 8 bytes are read as site numbers and no record remains. A bad record ends the walk
  // but keeps those before it. An unknown family has no known length, so the good r9 behind it
  // cannot be reached. In the last case 10 bytes remain where family 6 needs 20.
  const Case cases[] = {
      {"count 200, three sites", cat({kStamp, {200, 3, 5, 7}}), {3, 5, 7}, {}},
      {"count 200, list and records", cat({kStamp, {200, 3}, r7}), cat({{3}, r7}), {}},
      {"only the pinging site", cat({kStamp, {1, 3}}), {3}, {}},
      {"empty list", cat({kStamp, {0}}), {}, {}},
      {"two families", cat({kStamp, {3, 3, 7, 9}, r7, r9}), {3, 7, 9}, {7, 9}},
      {"family 6 cut short", cat({kStamp, {1, 3}, r7, {r9.begin(), r9.end() - 1}}), {3}, {7}},
      {"family 4 cut short", cat({kStamp, {1, 3}, r9, {r7.begin(), r7.end() - 1}}), {3}, {9}},
      {"unknown family", cat({kStamp, {1, 3}, r7, {8, 5, 1, 2, 3, 4, 5, 6}, r9}), {3}, {7}},
      {"family 0", cat({kStamp, {0}, {8, 0}, r7}), {}, {}},
      {"one byte left", cat({kStamp, {1, 3}, r7, {4}}), {3}, {7}},
      {"family 6 with 10 bytes left", cat({kStamp, {0}, {8, 6}, r7}), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pong = BrokerPong::read(c.payload);
    // Damage after the count byte shortens the result but does not make read() fail.
    ASSERT_TRUE(pong);
    EXPECT_EQ(std::vector<uint8_t>(pong->online().begin(), pong->online().end()), c.online);
    std::vector<uint8_t> sites;
    for (const auto& r : all_records(*pong)) sites.push_back(r.site);
    EXPECT_EQ(sites, c.record_sites);
    EndpointRecord r;
    EXPECT_FALSE(pong->next_record(r));  // stays stopped
  }

  // Eight bytes hold the stamp but no count; the shortest readable pong has nine.
  EXPECT_FALSE(BrokerPong::read(kStamp));
  EXPECT_FALSE(BrokerPong::read({}));
}

// The writer never writes past its room: the list is cut to what fits (and to
// 255 sites), and a record needs 20 bytes left.
TEST(BrokerPongWriter, StaysInsideItsRoom) {
  const std::vector<uint8_t> three = {3, 5, 7};
  struct Case {
    const char* name;
    std::size_t room;
    std::size_t size;  // after the list
    bool record;       // whether a record of site 7 then fits
  };
  // The stamp and count take 9 bytes and the three sites bring it to 12. The 20-byte rule holds
  // for family 4 too: 19 bytes left are refused although this record would take 8.
  const Case cases[] = {
      {"no room for the count", 8, 0, false},
      {"count only", 9, 9, false},
      {"two of three sites", 11, 11, false},
      {"the list, then 19 bytes", 12 + 19, 12, false},
      {"the list, then 20 bytes", 12 + 20, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard byte behind the room shows a write past the end.
    std::vector<uint8_t> buf(c.room + 1, 0xEE);
    BrokerPongWriter w(std::span<uint8_t>(buf).first(c.room), 0, three);
    EXPECT_EQ(w.size(), c.size);
    EXPECT_EQ(w.add_record(7, kSite7), c.record);
    // A refused record must leave the size as it was.
    EXPECT_EQ(w.size(), c.size + (c.record ? kRecordV4Len : 0));
    EXPECT_EQ(buf.back(), 0xEE);
    // With size 0 there is no count byte to look at. Otherwise it must state the sites written,
    // not those asked for: 11 - 9 = 2 in the third case.
    if (c.size >= kPongListOffset) {
      EXPECT_EQ(buf[kPongCountOffset], c.size - kPongListOffset);
    }
  }

  // 300 entries, with values starting again at 0 after 255; just the number of them matters. The
  // count is a single byte, so the list has to stop at 255.
  std::vector<uint8_t> all(300);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> room(kMaxBrokerPong - kOverhead);
  BrokerPongWriter w(room, 0, all);
  EXPECT_EQ(w.size(), kPongListOffset + kMaxOnline);
  EXPECT_EQ(room[kPongCountOffset], 255);
}

// PING and edge PONG payloads: 8 bytes; a longer one is read as its first 8.
TEST(Timestamps, PingAndPeerPongReadTheirFirstEightBytes) {
  struct Case {
    std::vector<uint8_t> payload;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {kStamp, 0x1122334455667788u},
      {cat({kStamp, {9, 9, 9, 9}}), 0x1122334455667788u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    const std::optional<Ping> ping = Ping::read(c.payload);
    const std::optional<PeerPong> pong = PeerPong::read(c.payload);
    // Must be an assertion that ends the test, since the values are dereferenced below.
    ASSERT_EQ(ping.has_value(), c.want.has_value());
    ASSERT_EQ(pong.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(ping->timestamp, *c.want);
      EXPECT_EQ(pong->echo, *c.want);
    }
  }

  std::vector<uint8_t> room(9, 0xEE);
  // Seven bytes are too few: write() returns 0 and stores no part of the stamp. The next write
  // fills eight of the nine bytes and leaves the last alone.
  EXPECT_EQ(Ping{0x1122334455667788u}.write(std::span<uint8_t>(room).first(7)), 0u);
  EXPECT_EQ(room, std::vector<uint8_t>(9, 0xEE));
  EXPECT_EQ(PeerPong{0x1122334455667788u}.write(room), kTimestampLen);
  EXPECT_EQ(room, cat({kStamp, {0xEE}}));
}

// The reject line's reading of a datagram that failed authentication.
TEST(ClaimedHeader, OnlyPacketSizedDatagramsWithTheMagic) {
  // The tag bytes are left zero because peek_header() does not verify them; its result is merely
  // what the sender claims. Version 2 is reported here, though open() refuses it.
  std::vector<uint8_t> packet(kOverhead, 0);
  packet[kOffMagic] = kMagic;
  packet[kOffVersionKind] = 0x21;
  packet[kOffSite] = 6;
  const std::optional<ClaimedHeader> h = peek_header(packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->site, 6);
  EXPECT_EQ(h->version, 2);

  EXPECT_FALSE(peek_header(std::span<const uint8_t>(packet).first(kOverhead - 1)));
  packet[kOffMagic] = 0xA6;
  EXPECT_FALSE(peek_header(packet));
}

}  // namespace
}  // namespace nimbulink::proto
