// Auth::open on any bytes, and seal/open round trips of fuzzed header fields
// and bodies.
//
// Input: a mode byte; an even one opens the rest as a received datagram, an odd one
// reads kind, site, seq (8 bytes), port (2 bytes), a bit index (2 bytes)
// and takes the rest as the payload to seal.
#include <cstring>
#include <vector>

#include "fuzz/support.hpp"
#include "proto/auth.hpp"
#include "proto/wire.hpp"

namespace {

using namespace nimbulink;
using fuzz::check;

const proto::Auth& auth() {
  static const proto::Auth a("the installation's shared secret");
  return a;
}

// What the header says, read byte by byte.
proto::PacketHeader decode(std::span<const uint8_t> p) {
  return {proto::get_u64(p.data() + proto::kOffSeq), proto::get_u16(p.data() + proto::kOffPort),
          static_cast<uint8_t>(p[proto::kOffVersionKind] & 0x0F), p[proto::kOffSite]};
}

bool same(const proto::PacketHeader& a, const proto::PacketHeader& b) {
  return a.seq == b.seq && a.port == b.port && a.kind == b.kind && a.site == b.site;
}

// Anything received: short, foreign or forged datagrams are refused, and an
// accepted one (a forgery would have to guess the tag) reports its own header.
void open_received(std::span<const uint8_t> packet) {
  const std::optional<proto::PacketHeader> h = auth().open(packet);
  if (packet.size() < proto::kOverhead || packet[proto::kOffMagic] != proto::kMagic ||
      packet[proto::kOffVersionKind] >> 4 != proto::kVersion) {
    check(!h, "a datagram that is short or has a foreign header is refused");
  }
  if (h) check(same(*h, decode(packet)), "an accepted datagram reports its own header");
}

void round_trip(fuzz::Input& in) {
  const uint8_t kind = in.u8();
  const uint8_t site = in.u8();
  const uint64_t seq = in.u64();
  const uint16_t port = in.u16();
  const uint16_t bit = in.u16();
  const std::span<const uint8_t> body = in.rest();
  // No datagram carries more; the bound also keeps GCC's object-size checks
  // on a 32-bit size_t from seeing a wrapped `total`.
  if (body.size() > proto::kMaxDataPayload) return;

  const std::size_t total = body.size() + proto::kOverhead;
  std::vector<uint8_t> buf(total);
  std::memcpy(buf.data() + proto::kHeaderLen, body.data(), body.size());

  // Too small by one byte: nothing written.
  std::vector<uint8_t> small(buf.begin(), buf.end() - 1);
  const std::vector<uint8_t> before = small;
  check(auth().seal(small, kind, site, seq, port, body.size()) == 0, "a short buffer seals 0");
  check(small == before, "a short buffer is left untouched");

  check(auth().seal(buf, kind, site, seq, port, body.size()) == total, "seal returns n + 30");
  const std::optional<proto::PacketHeader> h = auth().open(buf);
  check(h.has_value(), "a sealed packet opens");
  check(same(*h, {seq, port, static_cast<uint8_t>(kind & 0x0F), site}),
        "open gives back the sealed header fields");
  const std::span<const uint8_t> payload = proto::payload_of(buf);
  check(payload.size() == body.size() && std::equal(body.begin(), body.end(), payload.begin()),
        "open gives back the sealed payload");
  check(buf[proto::kOffMagic] == proto::kMagic && buf[proto::kOffReserved] == 0 &&
            buf[proto::kOffVersionKind] >> 4 == proto::kVersion,
        "the header carries magic, version and a zero reserved byte");

  // Any one bit changed, anywhere, and the packet is refused.
  const std::size_t at = bit % (total * 8);
  buf[at / 8] ^= static_cast<uint8_t>(1u << (at % 8));
  check(!auth().open(buf), "a packet with one bit changed is refused");
  buf[at / 8] ^= static_cast<uint8_t>(1u << (at % 8));

  // Cut short by a byte, or with a byte appended: refused too.
  check(!auth().open(std::span<const uint8_t>(buf).first(total - 1)), "a shortened packet fails");
  buf.push_back(static_cast<uint8_t>(bit));
  check(!auth().open(buf), "a lengthened packet is refused");

  // The same packet under another key is refused.
  static const proto::Auth other("another installation's secret");
  buf.pop_back();
  check(!other.open(buf), "another key refuses the packet");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.u8() % 2 == 0) {
    open_received(in.rest());
  } else {
    round_trip(in);
  }
  return 0;
}
