#include "broker/site_table.hpp"

namespace nimbulink::broker {

using util::cat;

proto::Verdict SiteTable::screen(uint8_t s, uint64_t seq, util::Instant now, uint64_t wall) {
  return sites_[s].replay.check(seq, now, util::wall_ns_at_least_1(wall));
}

namespace {

// Whether a Fresh packet from another source moves the site.
bool moves(const SiteState& site, const Arrival& arrival, util::Instant now) {
  if (!site.addr || arrival.to_broker) return true;
  return !site.addr_heard || now - *site.addr_heard >= SiteTable::kMoveSilence;
}

}  // namespace

bool SiteTable::accept(uint8_t s, proto::Verdict verdict, const util::SockAddr& src,
                       util::Instant now, const Arrival& arrival) {
  SiteState& site = sites_[s];
  const bool fresh_elsewhere = verdict == proto::Verdict::Fresh && site.addr != src;
  if (fresh_elsewhere && moves(site, arrival, now)) {
    site.moved_from = site.addr;
    site.addr = src;
    site.dest = util::SendAddr(src);
    // A replayed packet from a spoofed source moves a site too; the first
    // address comes once.
    if (site.moved_from) {
      log_->state(site.move_report, now, [&] { return move_said(s); });
      note_held(s);
    } else {
      log_->line(cat(" site ", s, ": address none -> ", src));
    }
  }
  site.last_seen = now;
  if (!site.online) {
    site.online_src = src;
    online_[online_count_++] = s;
    set_online(s, true, now);
  }
  if (site.addr == src) {
    site.addr_heard = now;
    return false;
  }
  if (site.other.addr != src) site.other = OtherSource{src};
  site.other.received += arrival.bytes;
  return fresh_elsewhere;
}

uint64_t SiteTable::pong_room(uint8_t s, const util::SockAddr& src) const {
  const SiteState& site = sites_[s];
  if (site.addr == src) return UINT64_MAX;
  if (site.other.addr != src) return 0;
  const uint64_t allowed = kUnconfirmedFactor * site.other.received;
  return allowed > site.other.sent ? allowed - site.other.sent : 0;
}

void SiteTable::pong_sent(uint8_t s, const util::SockAddr& src, std::size_t bytes) {
  SiteState& site = sites_[s];
  if (site.addr != src && site.other.addr == src) site.other.sent += bytes;
}

void SiteTable::set_online(uint8_t s, bool online, util::Instant now) {
  sites_[s].online = online;
  log_->state(sites_[s].online_report, now, [&] { return online_said(s); });
  note_held(s);
}

void SiteTable::note_held(uint8_t s) {
  if (sites_[s].move_report.due() || sites_[s].online_report.due()) held_lines_.set(s);
}

util::Said SiteTable::move_said(uint8_t s) const {
  const SiteState& site = sites_[s];
  return {cat(" site ", s, ": address ", *site.moved_from, " -> ", *site.addr)};
}

util::Said SiteTable::online_said(uint8_t s) const {
  const SiteState& site = sites_[s];
  if (site.online) return {cat(" site ", s, " ONLINE (", site.online_src, ")")};
  return {cat(" site ", s, " OFFLINE (no packets for ", kOfflineSecs, "s)"),
          util::Priority::Warning};
}

// Most of the time no line waits, and nothing is walked.
void SiteTable::flush_lines(util::Instant now) {
  if (held_lines_.none()) return;
  for (std::size_t s = 1; s < kSites; ++s) {
    if (!held_lines_.test(s)) continue;
    const auto site = static_cast<uint8_t>(s);
    log_->flush_state(sites_[s].move_report, now, [&] { return move_said(site); });
    log_->flush_state(sites_[s].online_report, now, [&] { return online_said(site); });
    held_lines_.reset(s);
    note_held(site);
  }
}

std::optional<util::Instant> SiteTable::lines_due() const {
  std::optional<util::Instant> due;
  if (held_lines_.none()) return due;
  for (std::size_t s = 1; s < kSites; ++s) {
    if (!held_lines_.test(s)) continue;
    const SiteState& site = sites_[s];
    due = util::earliest(due, util::earliest(site.move_report.due(), site.online_report.due()));
  }
  return due;
}

void SiteTable::excuse(const util::Stall& stall) {
  for (SiteState& site : sites_) {
    util::excuse(site.last_seen, stall);
    util::excuse(site.addr_heard, stall);
  }
}

void SiteTable::sweep(util::Instant now) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < online_count_; ++i) {
    const uint8_t s = online_[i];
    SiteState& site = sites_[s];
    if (site.last_seen && util::whole_seconds(*site.last_seen, now) < kOfflineSecs) {
      online_[kept++] = s;
      continue;
    }
    set_online(s, false, now);
  }
  online_count_ = kept;
}

}  // namespace nimbulink::broker
