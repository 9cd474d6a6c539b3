// The broker's counters and its periodic statistics line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/time.hpp"

namespace nimbulink::broker {

// What one site sent and was sent in the current period.
struct SiteCounters {
  uint64_t in_pkts = 0;   // DATA received
  uint64_t in_bytes = 0;  // their whole datagram lengths
  uint64_t out_pkts = 0;  // copies relayed to the site
};

class BrokerStats {
 public:
  // A line every `secs` seconds from `start`; none for 0.
  BrokerStats(uint64_t secs, util::Instant start) : secs_(secs), period_start_(start) {}

  SiteCounters& site(uint8_t s) { return sites_[s]; }
  const SiteCounters& site(uint8_t s) const { return sites_[s]; }
  uint64_t bad_auth = 0;
  uint64_t replay = 0;
  uint64_t send_err = 0;

  // When the period is over: its line with the counters of the `online`
  // sites, which start again, as do the totals. An offline site's counters
  // wait for its next line.
  std::optional<std::string> step(util::Instant now, std::span<const uint8_t> online);

 private:
  uint64_t secs_;
  util::Instant period_start_;
  std::array<SiteCounters, 256> sites_{};
};

}  // namespace nimbulink::broker
