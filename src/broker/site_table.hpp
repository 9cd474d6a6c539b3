// The broker's table of sites: where each one was last seen, its replay
// window, and which are online, in the order they came online.
#pragma once

#include <array>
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

// The broker's record of one site.
struct SiteState {
  std::optional<util::Instant> last_seen;  // last packet the window accepted
  proto::Replay replay;
  std::optional<util::SockAddr> addr;        // source of the last Fresh packet; never cleared
  util::SendAddr dest;                       // `addr` ready for the relay's sends
  std::optional<util::SockAddr> moved_from;  // the address before the last move
  util::SockAddr online_src;                 // the source that brought it online last
  // The "address A -> B" lines, and the "ONLINE" and "OFFLINE" lines.
  util::LogLimiter move_report{util::kStateLineBurst};
  util::LogLimiter online_report{util::kStateLineBurst};
  bool online = false;
};

class SiteTable {
 public:
  static constexpr std::size_t kSites = 256;
  static constexpr uint64_t kOfflineSecs = 10;

  explicit SiteTable(util::Log& log) : log_(&log) {}

  // The replay window's verdict on `seq` from site `s`.
  proto::Verdict screen(uint8_t s, uint64_t seq, util::Instant now, uint64_t wall);
  // A packet of `s` that its window accepted, from `src`: the site is alive
  // and online; only a Fresh packet moves it, since a late one may come from
  // an old path.
  void accept(uint8_t s, proto::Verdict verdict, const util::SockAddr& src, util::Instant now);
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
  // Moves whenever the set of online sites changes.
  uint64_t online_changes() const { return online_changes_; }

 private:
  void set_online(uint8_t s, bool online, util::Instant now);
  // The lines that tell a site's state as it stands.
  util::Said move_said(uint8_t s) const;
  util::Said online_said(uint8_t s) const;

  util::Log* log_;
  std::array<SiteState, kSites> sites_{};
  std::array<uint8_t, kSites - 1> online_{};  // site 0 never is
  std::size_t online_count_ = 0;
  uint64_t online_changes_ = 0;
};

}  // namespace nimbulink::broker
