// The broker's counters and its periodic statistics line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/refusals.hpp"
#include "util/time.hpp"

namespace nimbulink::broker {

// What one site sent and was sent in the current period.
struct SiteCounters {
  uint64_t in_pkts = 0;   // DATA received
  uint64_t in_bytes = 0;  // their whole datagram lengths
  uint64_t out_pkts = 0;  // copies relayed to the site
};

// What the broker refuses beyond the statistics line's own fields.
enum class Refusal : uint8_t {
  KeptAddress,   // a fresh packet of a site from another address, which it did not move to
  PongWithheld,  // a PING from an address not the site's, beyond what that address sent
  kCount
};
inline constexpr util::Refusals<Refusal>::Names kRefusalNames = {"kept_address", "pong_withheld"};

class BrokerStats {
 public:
  // A line every `secs` seconds from `start`; none for 0.
  BrokerStats(uint64_t secs, util::Instant start) : secs_(secs), period_start_(start) {}

  SiteCounters& site(uint8_t s) { return sites_[s]; }
  const SiteCounters& site(uint8_t s) const { return sites_[s]; }
  uint64_t bad_auth = 0;
  uint64_t replay = 0;
  uint64_t send_err = 0;
  util::Refusals<Refusal> refusals{kRefusalNames};

  // When the period is over: its line with the counters of the `online`
  // sites, which start again, as do the totals, then the refusals' line if
  // there were any. An offline site's counters wait for its next line.
  std::vector<std::string> step(util::Instant now, std::span<const uint8_t> online);

 private:
  uint64_t secs_;
  util::Instant period_start_;
  std::array<SiteCounters, 256> sites_{};
};

}  // namespace nimbulink::broker
