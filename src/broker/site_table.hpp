// The broker's table of sites: where each one was last seen, its replay
// window, and which are online, in the order they came online.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/replay.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/stalls.hpp"
#include "util/time.hpp"

namespace nimbulink::broker {

// A source of a site's packets that is not the site's address: what it sent,
// and what the PONGs to it took, which may come to three times that.
struct OtherSource {
  std::optional<util::SockAddr> addr;
  uint64_t received = 0;
  uint64_t sent = 0;
};

// The broker's record of one site.
struct SiteState {
  std::optional<util::Instant> last_seen;  // last packet the window accepted
  proto::Replay replay;
  std::optional<util::SockAddr> addr;        // where the site is; never cleared
  util::SendAddr dest;                       // `addr` ready for the relay's sends
  std::optional<util::Instant> addr_heard;   // the last packet accepted from `addr`
  OtherSource other;                         // the last other source
  std::optional<util::SockAddr> moved_from;  // the address before the last move
  util::SockAddr online_src;                 // the source that brought it online last
  // The "address A -> B" lines, and the "ONLINE" and "OFFLINE" lines.
  util::LogLimiter move_report{util::kStateLineBurst};
  util::LogLimiter online_report{util::kStateLineBurst};
  bool online = false;
};

// What a packet tells the table besides its site, its number and its source.
struct Arrival {
  std::size_t bytes = 0;   // the datagram's length
  bool to_broker = false;  // a PING whose stamp says it was sent to the broker
};

class SiteTable {
 public:
  static constexpr std::size_t kSites = 256;
  static constexpr uint64_t kOfflineSecs = 10;
  // How long a site's address must be silent before a packet that was not
  // sent to the broker may move it.
  static constexpr util::Duration kMoveSilence = std::chrono::seconds(3);
  // What an address that has not shown it is the site's may get back, for
  // each byte it sent.
  static constexpr uint64_t kUnconfirmedFactor = 3;

  explicit SiteTable(util::Log& log) : log_(&log) {}

  // The replay window's verdict on `seq` from site `s`.
  proto::Verdict screen(uint8_t s, uint64_t seq, util::Instant now, uint64_t wall);
  // A packet of `s` that its window accepted, from `src`: the site is alive
  // and online. Only a Fresh packet moves it, since a late one may come from
  // an old path; and a packet sent to some other receiver (a copy of a PING
  // to a peer, DATA sent direct), fresh here only because the broker never
  // saw its number, moves it only once the site's address has been silent
  // for kMoveSilence. True when `src` stays another source than the site's
  // address although the packet would have moved it.
  bool accept(uint8_t s, proto::Verdict verdict, const util::SockAddr& src, util::Instant now,
              const Arrival& arrival);
  // How many bytes a PONG to `src` for site `s` may take: any number for the
  // site's address, three times what it sent less what it got for another.
  uint64_t pong_room(uint8_t s, const util::SockAddr& src) const;
  void pong_sent(uint8_t s, const util::SockAddr& src, std::size_t bytes);
  // Sites silent for kOfflineSecs go offline; the others keep their order.
  void sweep(util::Instant now);
  // The broker did not run for a while: the sites' silence then is not counted.
  void excuse(const util::Stall& stall);
  // The sites' lines that the limit held back, once their time has come; and
  // when the first of them is due.
  void flush_lines(util::Instant now);
  std::optional<util::Instant> lines_due() const;

  const SiteState& site(uint8_t s) const { return sites_[s]; }
  std::span<const uint8_t> online() const { return {online_.data(), online_count_}; }

 private:
  void set_online(uint8_t s, bool online, util::Instant now);
  // Notes that a line of `s` may have been held back.
  void note_held(uint8_t s);
  // The lines that tell a site's state as it stands.
  util::Said move_said(uint8_t s) const;
  util::Said online_said(uint8_t s) const;

  util::Log* log_;
  std::array<SiteState, kSites> sites_{};
  std::array<uint8_t, kSites - 1> online_{};  // site 0 never is
  std::size_t online_count_ = 0;
  std::bitset<kSites> held_lines_;  // the sites whose limiters hold a line back
};

}  // namespace nimbulink::broker
