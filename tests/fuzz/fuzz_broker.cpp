// The broker core's datagram handler driven by a script of datagrams, clock
// steps and receive errors. Datagrams are sealed here with the installation's
// key from fuzzed header fields and payloads, so that they reach the site
// table, the relay and the PONG answers; raw and foreign-key datagrams mix in.
//
// Checked after every step: each datagram lands in exactly one of refused,
// replayed (as a reference window predicts) or accepted; an accepted DATA
// packet is copied `dup` times to every other online site with an address,
// and only there; a PING is answered once with the site table as it stands;
// the online list matches the sites' flags and the offline rule.
//
// Input: a configuration byte, then steps, each an op byte and its fields
// (see `step`).
#include <cerrno>
#include <cstring>
#include <vector>

#include "broker/broker.hpp"
#include "broker/loop/receive_errors.hpp"
#include "fuzz/support.hpp"
#include "proto/messages.hpp"
#include "support/wake.hpp"

namespace {

using namespace nimbulink;
using fuzz::check;
using util::SockAddr;

constexpr std::string_view kSecret = "the installation's shared secret";

util::Ipv6 v6_bytes(std::initializer_list<uint8_t> tail, bool mapped = false) {
  util::Ipv6 a{};
  if (mapped) a[10] = a[11] = 0xff;
  if (!mapped) a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8;
  std::copy(tail.begin(), tail.end(), a.end() - tail.size());
  return a;
}

// Where datagrams come from: a few edges, one seen through a dual-stack
// socket, two over IPv6.
const std::array<SockAddr, 6> kSources = {
    SockAddr::v4({10, 0, 0, 1}, 1000),   SockAddr::v4({10, 0, 0, 2}, 2000),
    SockAddr::v4({192, 0, 2, 7}, 40000), SockAddr::v6(v6_bytes({10, 0, 0, 1}, true), 1000),
    SockAddr::v6(v6_bytes({1}), 3000),   SockAddr::v6(v6_bytes({2}), 3000),
};

struct Attempt {
  std::vector<uint8_t> bytes;
  SockAddr to;
  bool ok;
};

class RecordingSender final : public util::Sender {
 public:
  int send(std::span<const uint8_t> data, const util::SendAddr& dest) override {
    const SockAddr& to = dest.addr;
    const bool ok = !(fail_to && *fail_to == to);
    attempts.push_back({{data.begin(), data.end()}, to, ok});
    return ok ? 0 : ENOBUFS;
  }
  std::vector<Attempt> attempts;
  std::optional<SockAddr> fail_to;
};

class Harness {
 public:
  explicit Harness(uint8_t config_byte)
      : config_{1u + config_byte % 5u, static_cast<uint64_t>(config_byte / 5 % 3),
                (config_byte & 0x80) != 0},
        core_(auth_, config_, sender_, log_, now_, wall_) {}

  void step(fuzz::Input& in) {
    switch (in.u8() % 8) {
      case 0:
      case 1:
        return sealed(in, auth_);
      case 2:
        return raw(in);
      case 3:
        return sealed(in, foreign_);
      case 4:
        return advance(in.u16());
      case 5:
        wall_ = in.u8() % 2 ? in.u64() : wall_ + in.u16() * 1'000'000'000ull;
        return;
      case 6:
        return recv_error(in.u8());
      default:
        return control(in.u8());
    }
  }

 private:
  // A datagram sealed from fuzzed fields into a receive buffer.
  void sealed(fuzz::Input& in, const proto::Auth& key) {
    const uint8_t site = in.u8();
    const uint8_t kind = in.u8();
    const uint64_t seq = fuzz::pick_seq(in, last_seq_[site], wall_);
    last_seq_[site] = seq;
    const uint16_t port = in.u16();
    const SockAddr& src = kSources[in.u8() % kSources.size()];
    const std::span<uint8_t> buf = buffer(in.u8());
    const std::span<const uint8_t> payload = in.bytes(in.u8());
    std::memcpy(buf.data() + proto::kHeaderLen, payload.data(), payload.size());
    const std::size_t n = key.seal(buf.first(payload.size() + proto::kOverhead), kind, site, seq,
                                   port, payload.size());
    deliver(buf.first(n), src);
  }

  void raw(fuzz::Input& in) {
    const SockAddr& src = kSources[in.u8() % kSources.size()];
    deliver(in.bytes(in.u16() % 1024), src);
  }

  void deliver(std::span<const uint8_t> datagram, const SockAddr& src) {
    const std::vector<uint8_t> packet(datagram.begin(), datagram.end());
    const uint64_t bad = core_.bad_auth();
    const uint64_t replayed = core_.replay_drops();
    const uint64_t send_errors = core_.send_errors();
    const uint64_t pong_seq = core_.seq();
    const std::size_t sent = sender_.attempts.size();
    const std::optional<proto::PacketHeader> h = auth_.open(packet);
    std::optional<broker::SiteState> before;
    std::optional<broker::SiteCounters> counted;
    if (h) {
      before = core_.site(h->site);
      counted = core_.counters(h->site);
    }

    core_.on_datagram(datagram, src, now_, wall_);
    errors_.reset();
    errors_in_row_ = 0;
    const std::span<const Attempt> attempts(sender_.attempts.data() + sent,
                                            sender_.attempts.size() - sent);
    uint64_t failed = 0;
    for (const Attempt& a : attempts) failed += a.ok ? 0 : 1;
    check(core_.send_errors() - send_errors == failed, "every failed send is counted");

    if (!h || h->site == 0) {
      check(core_.bad_auth() == bad + 1 && core_.replay_drops() == replayed,
            "a refused datagram counts once as bad_auth");
      check(attempts.empty(), "a refused datagram sends nothing");
      return check_table();
    }
    const proto::Verdict verdict = windows_[h->site].check(h->seq, now_, wall_);
    if (!proto::accepted(verdict)) {
      check(core_.replay_drops() == replayed + 1 && core_.bad_auth() == bad,
            "a replayed datagram counts once as replay, as the reference window says");
      check(attempts.empty(), "a replayed datagram sends nothing");
      return check_table();
    }
    check(core_.replay_drops() == replayed && core_.bad_auth() == bad,
          "an accepted datagram, as the reference window says, is not counted as dropped");
    accepted(*h, verdict, *before, *counted, packet, src, attempts, pong_seq);
    check_table();
  }

  void accepted(const proto::PacketHeader& h, proto::Verdict verdict,
                const broker::SiteState& before, const broker::SiteCounters& counted,
                std::span<const uint8_t> packet, const SockAddr& src,
                std::span<const Attempt> attempts, uint64_t pong_seq) {
    const broker::SiteState& site = core_.site(h.site);
    check(site.online && site.last_seen == now_, "an accepted packet keeps its site online");
    const bool to_broker =
        h.kind == proto::kind::kPing && packet.size() >= proto::kPingLen &&
        proto::Ping::site_of(proto::get_u64(packet.data() + proto::kHeaderLen)) == 0;
    const bool silent =
        !before.addr_heard || now_ - *before.addr_heard >= broker::SiteTable::kMoveSilence;
    const bool moves = verdict == proto::Verdict::Fresh && (!before.addr || to_broker || silent);
    check(site.addr == (moves ? std::optional(src) : before.addr),
          "a fresh packet moves its site when it was sent to the broker, or when the site's "
          "address is silent; no other does");

    if (h.kind == proto::kind::kData) {
      const broker::SiteCounters& now_counted = core_.counters(h.site);
      check(now_counted.in_pkts == counted.in_pkts + 1 &&
                now_counted.in_bytes == counted.in_bytes + packet.size(),
            "a relayed DATA packet is counted in its site's input");
      relayed(h.site, packet, attempts);
    } else if (h.kind == proto::kind::kPing && packet.size() >= proto::kPingLen) {
      // An address that is not the site's gets three times what it sent.
      const uint64_t room = room_for(before, site, src, packet.size());
      const bool fits = room >= proto::kOverhead + proto::kPongListOffset + core_.online().size();
      check(attempts.size() == (fits ? 1u : 0u), "a PING is answered once, if the answer fits");
      if (!fits) return;
      check(core_.seq() == pong_seq + 1, "every PONG takes the next number");
      answered(h.site, packet, src, attempts[0], room);
    } else {
      check(attempts.empty(), "a PONG, a short PING or an unknown kind is not answered");
    }
  }

  // `dup` copies to every online site but the sender that has an address, in
  // the order of the online list, byte for byte the received packet.
  void relayed(uint8_t from, std::span<const uint8_t> packet, std::span<const Attempt> attempts) {
    std::size_t i = 0;
    for (uint8_t t : core_.online()) {
      const broker::SiteState& to = core_.site(t);
      if (t == from || !to.addr) continue;
      for (uint32_t copy = 0; copy < config_.dup; ++copy, ++i) {
        check(i < attempts.size(), "every online site with an address gets `dup` copies");
        check(attempts[i].to == *to.addr, "copies go to the site's address");
        check(std::equal(packet.begin(), packet.end(), attempts[i].bytes.begin(),
                         attempts[i].bytes.end()),
              "a copy is the received packet");
      }
    }
    check(i == attempts.size(), "no copies but those");
  }

  // What a PONG to `src` may take: anything at the site's address; for
  // another, three times what it sent since it became the last other source,
  // less what it got.
  static uint64_t room_for(const broker::SiteState& before, const broker::SiteState& after,
                           const SockAddr& src, std::size_t bytes) {
    if (after.addr == src) return UINT64_MAX;
    const bool same = before.other.addr == src && before.addr != src;
    const uint64_t received = (same ? before.other.received : 0) + bytes;
    const uint64_t sent = same ? before.other.sent : 0;
    return 3 * received > sent ? 3 * received - sent : 0;
  }

  void answered(uint8_t to, std::span<const uint8_t> ping, const SockAddr& src, const Attempt& a,
                uint64_t room) {
    check(a.to == src, "a PONG goes to the PING's source");
    check(a.bytes.size() <= room, "a PONG takes no more than the room its address has");
    const std::optional<proto::PacketHeader> h = auth_.open(a.bytes);
    check(
        h && h->site == 0 && h->kind == proto::kind::kPong && h->seq == core_.seq() && h->port == 0,
        "a PONG is sealed by the broker, as site 0, with its number");
    const std::span<const uint8_t> p = proto::payload_of(a.bytes);
    std::optional<proto::BrokerPong> pong = proto::BrokerPong::read(p);
    check(pong && pong->timestamp() == proto::get_u64(ping.data() + proto::kHeaderLen),
          "a PONG echoes the PING's timestamp");
    const std::span<const uint8_t> online = core_.online();
    check(std::equal(online.begin(), online.end(), pong->online().begin(), pong->online().end()),
          "a PONG lists the online sites in their order");
    std::size_t len = proto::kPongListOffset + online.size();
    proto::EndpointRecord rec;
    for (uint8_t t : online) {
      const broker::SiteState& s = core_.site(t);
      if (t == to || !s.addr) continue;
      // Records go as long as the room holds the largest one.
      if (room - proto::kOverhead - len < proto::kRecordV6Len) break;
      check(pong->next_record(rec) && rec.site == t && rec.addr == announced(*s.addr),
            "a PONG has a record of every other online site, in the list's order");
      len += rec.addr.is_v4() ? proto::kRecordV4Len : proto::kRecordV6Len;
    }
    check(!pong->next_record(rec) && len == p.size(), "a PONG has no other records or bytes");
  }

  // An address as a record carries it: IPv4-mapped as IPv4, no flow or scope.
  static SockAddr announced(const SockAddr& a) {
    SockAddr out = a.unmapped();
    out.flowinfo = 0;
    out.scope = 0;
    return out;
  }

  // Time passes as the loop lives it: the core runs whenever it asked to,
  // and at the end.
  void advance(uint16_t ms) {
    test::wake_until(
        now_, wall_, now_ + std::chrono::milliseconds(ms), [&] { return core_.next_wake(); },
        [&] { wake(); });
  }

  void wake() {
    std::vector<uint8_t> online_before(core_.online().begin(), core_.online().end());
    core_.after_drain(now_);
    for (uint8_t s : online_before) {
      const broker::SiteState& site = core_.site(s);
      const bool fresh = util::whole_seconds(*site.last_seen, now_) < broker::Broker::kOfflineSecs;
      check(site.online == fresh, "a site goes offline after 10 s of silence, and only then");
    }
    check_table();
  }

  void recv_error(uint8_t pick) {
    static constexpr std::array<int, 5> kErrors = {EAGAIN, EINTR, ECONNREFUSED, ENOBUFS, EBADF};
    const int err = kErrors[pick % kErrors.size()];
    const bool go_on = err != EAGAIN && ++errors_in_row_ <= 64;
    const broker::ReceiveErrors::Verdict v = errors_.on_error(err);
    check(v.go_on == go_on, "a drain ends at would-block or after 64 errors in a row");
    check(v.report == (go_on && err != EINTR && err != ECONNREFUSED),
          "receive errors but interruptions and ICMP answers are reported");
    if (v.report) core_.report_recv_error(err, now_);
  }

  void control(uint8_t what) {
    if (what % 2 == 0) {
      errors_.reset();  // a new drain
      errors_in_row_ = 0;
    } else if (what / 2 < kSources.size()) {
      sender_.fail_to = kSources[what / 2];
    } else {
      sender_.fail_to.reset();
    }
  }

  // The online list holds each online site once, and only those; never site 0.
  void check_table() {
    std::array<int, 256> listed{};
    for (uint8_t s : core_.online()) ++listed[s];
    check(listed[0] == 0, "site 0 is never online");
    for (std::size_t s = 0; s < 256; ++s) {
      const bool online = core_.site(static_cast<uint8_t>(s)).online;
      check(listed[s] == (online ? 1 : 0), "the online list matches the sites' flags");
    }
  }

  // A receive buffer at an offset the input picks: where the datagram lies is
  // no business of the core.
  std::span<uint8_t> buffer(uint8_t offset) {
    return std::span<uint8_t>(buf_).subspan(offset % 16, proto::kRecvBufLen);
  }

  std::vector<uint8_t> buf_ = std::vector<uint8_t>(proto::kRecvBufLen + 16);
  fuzz::CountingSink sink_;
  util::Log log_{sink_, &fuzz::fixed_wall};
  RecordingSender sender_;
  const proto::Auth auth_{kSecret};
  const proto::Auth foreign_{"another installation's secret"};
  broker::Config config_;
  util::Instant now_ = util::Instant{} + std::chrono::hours(1000);
  uint64_t wall_ = 1'700'000'000'000'000'000ull;
  broker::Broker core_;
  std::array<fuzz::ReferenceWindow, 256> windows_;
  std::array<uint64_t, 256> last_seq_{};
  broker::ReceiveErrors errors_;
  unsigned errors_in_row_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  Harness h(in.u8());
  while (!in.empty()) h.step(in);
  return 0;
}
