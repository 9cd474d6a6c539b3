#include "broker/stats.hpp"

#include "util/log.hpp"

namespace nimbulink::broker {

using util::cat;

std::vector<std::string> BrokerStats::step(util::Instant now, std::span<const uint8_t> online) {
  if (secs_ == 0 || util::whole_seconds(period_start_, now) < secs_) return {};
  period_start_ = now;
  std::string sites;
  for (const uint8_t s : online) {
    SiteCounters& c = sites_[s];
    util::append(sites, cat(" [site ", s, " in=", c.in_pkts, " (", c.in_bytes / 1024,
                            " kB) out=", c.out_pkts, "]"));
    c = SiteCounters{};
  }
  std::string line = cat(" stats ", secs_, "s: online=", online.size(), sites,
                         " bad_auth=", bad_auth, " replay=", replay, " send_err=", send_err);
  bad_auth = 0;
  replay = 0;
  send_err = 0;
  std::vector<std::string> lines = {std::move(line)};
  if (std::optional<std::string> dropped = refusals.take_line(secs_)) {
    lines.push_back(std::move(*dropped));
  }
  return lines;
}

}  // namespace nimbulink::broker
