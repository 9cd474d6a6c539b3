// The edge's counters, and the periodic statistics line that prints and
// restarts them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "edge/peers.hpp"
#include "util/refusals.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

// One period's counters.
struct EdgeStats {
  static constexpr uint64_t kNoRtt = std::numeric_limits<uint64_t>::max();

  uint64_t captured = 0;
  uint64_t captured_bytes = 0;
  uint64_t nolink = 0;
  uint64_t tx_direct = 0;
  uint64_t tx_relay = 0;
  uint64_t tx_err = 0;
  uint64_t rx_direct = 0;
  uint64_t rx_relay = 0;
  uint64_t injected = 0;
  uint64_t inj_err = 0;
  uint64_t replay_dup = 0;
  uint64_t bad_auth = 0;
  uint64_t bad_port = 0;
  uint64_t rtt_count = 0;  // the broker's round trips
  uint64_t rtt_sum_us = 0;
  uint64_t rtt_min_us = kNoRtt;
  uint64_t rtt_max_us = 0;

  void add_rtt_sample(uint64_t us);
};

// What the edge drops beyond the statistics line's own fields.
enum class Refusal : uint8_t {
  OwnSite,         // a packet that claims this edge's own site
  FromBroker,      // a packet of the broker's (site 0) that is not a PONG
  UnknownKind,     // a kind this edge does not handle
  RelayOnly,       // a peer's PING or PONG while direct paths are off
  Short,           // a PING or PONG too short to read
  UnansweredPong,  // a PONG that answers no recent PING of ours from where it went
  Unsent,          // a PING or PONG to a peer that the system would not send
  kCount
};
inline constexpr util::Refusals<Refusal>::Names kRefusalNames = {
    "own_site", "from_broker", "unknown_kind", "relay_only", "short", "unanswered_pong", "unsent"};

class Statistics {
 public:
  // A line every `secs` seconds from `start`; none for 0.
  Statistics(uint64_t secs, util::Instant start) : secs_(secs), period_start_(start) {}

  EdgeStats& counters() { return counters_; }
  const EdgeStats& counters() const { return counters_; }
  util::Refusals<Refusal>& refusals() { return refusals_; }
  const util::Refusals<Refusal>& refusals() const { return refusals_; }

  // When the period is over: its line (the broker link's state and the peers
  // as they stand, then the counters), then the refusals' line if there were
  // any, and a new period with new counters.
  std::vector<std::string> step(util::Instant now, bool connected, const Peers& peers);

 private:
  uint64_t secs_;
  util::Instant period_start_;
  EdgeStats counters_;
  util::Refusals<Refusal> refusals_{kRefusalNames};
};

}  // namespace nimbulink::edge
