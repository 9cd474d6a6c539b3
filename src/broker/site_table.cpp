#include "broker/site_table.hpp"

namespace nimbulink::broker {

using util::cat;

proto::Verdict SiteTable::screen(uint8_t s, uint64_t seq, util::Instant now, uint64_t wall) {
  return sites_[s].replay.check(seq, now, util::wall_ns_at_least_1(wall));
}

void SiteTable::accept(uint8_t s, proto::Verdict verdict, const util::SockAddr& src,
                       util::Instant now) {
  SiteState& site = sites_[s];
  if (verdict == proto::Verdict::Fresh && site.addr != src) {
    // A replayed packet from a spoofed source moves a site too; the first
    // address comes once.
    if (site.addr) {
      log_->limited_event(site.move_report, now,
                          [&] { return cat(" site ", s, ": address ", *site.addr, " -> ", src); });
    } else {
      log_->line(cat(" site ", s, ": address none -> ", src));
    }
    site.addr = src;
    site.dest = util::SendAddr(src);
  }
  site.last_seen = now;
  if (!site.online) {
    site.online = true;
    online_[online_count_++] = s;
    ++online_changes_;
    log_->line(cat(" site ", s, " ONLINE (", src, ")"));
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
    site.online = false;
    ++online_changes_;
    log_->line(cat(" site ", s, " OFFLINE (no packets for ", kOfflineSecs, "s)"),
               util::Priority::Warning);
  }
  online_count_ = kept;
}

}  // namespace nimbulink::broker
