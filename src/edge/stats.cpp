// The periodic statistics line.
#include "edge/stats.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace nimbulink::edge {

using util::cat;
using util::one_decimal;

namespace {

std::string rtt_text(const EdgeStats& s) {
  // Without samples the average would divide by zero and the minimum would still be the kNoRtt
  // marker.
  if (s.rtt_count == 0) return "n/a";
  double avg = static_cast<double>(s.rtt_sum_us) / static_cast<double>(s.rtt_count);
  // Samples of 1000 and 2000 us give a sum of 3000 over 2, so the average is 1500 us, or 1.5 ms.
  return cat(one_decimal(s.rtt_min_us / 1000.0), "/", one_decimal(avg / 1000.0), "/",
             one_decimal(s.rtt_max_us / 1000.0), " ms");
}

std::string peers_text(const Peers& peers) {
  std::string out;
  for (const Peer& p : peers) {
    std::string entry;
    switch (p.path()) {
      case Path::Direct:
        entry = cat(p.site, ":direct ", one_decimal(p.rtt_us / 1000.0), "ms");
        break;
      case Path::Relay:
        entry = cat(p.site, ":relay");
        break;
      case Path::Offline:
        continue;
    }
    if (!out.empty()) out += ' ';
    out += entry;
  }
  return out;
}

}  // namespace

void EdgeStats::add_rtt_sample(uint64_t us) {
  rtt_count += 1;
  rtt_sum_us += us;
  // The minimum starts at the largest uint64_t, so the first sample replaces it.
  rtt_min_us = std::min(rtt_min_us, us);
  rtt_max_us = std::max(rtt_max_us, us);
}

std::vector<std::string> Statistics::step(util::Instant now, bool connected, const Peers& peers) {
  if (secs_ == 0) return {};
  if (util::whole_seconds(period_start_, now) < secs_) return {};
  period_start_ = now;
  const EdgeStats& s = counters_;
  std::string line =
      cat(" stats ", secs_, "s: broker ", connected ? "UP" : "DOWN", " peers=[", peers_text(peers),
          "] captured=", s.captured, " (", s.captured_bytes / 1024, " kB) nolink=", s.nolink,
          " tx direct/relay=", s.tx_direct, "/", s.tx_relay, " tx_err=", s.tx_err,
          " | rx direct/relay=", s.rx_direct, "/", s.rx_relay, " injected=", s.injected,
          " inj_err=", s.inj_err, " replay/dup=", s.replay_dup, " bad_auth=", s.bad_auth,
          " bad_port=", s.bad_port, " | broker rtt min/avg/max ", rtt_text(s));
  counters_ = EdgeStats{};
  std::vector<std::string> lines = {std::move(line)};
  if (std::optional<std::string> dropped = refusals_.take_line(secs_)) {
    lines.push_back(std::move(*dropped));
  }
  return lines;
}

}  // namespace nimbulink::edge
