// What the edge is told at start-up, converted and clamped (the parsing is
// start-up's: edge/loop/options.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/addr.hpp"
#include "util/range.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

enum class Mode : uint8_t { Relay = 0, P2p = 1, Both = 2 };

// "Relay", "P2p", "Both", as the start line shows them.
constexpr std::string_view mode_name(Mode m) {
  switch (m) {
    case Mode::Relay:
      return "Relay";
    case Mode::P2p:
      return "P2p";
    case Mode::Both:
      return "Both";
  }
  return "";
}

inline constexpr std::string_view kDefaultBind = "0.0.0.0";
inline constexpr std::string_view kDefaultBcast = "192.168.1.255";
inline constexpr std::string_view kDefaultInjectBind = "0.0.0.0:0";

struct Config {
  uint8_t site = 0;
  std::string broker;  // HOST:PORT, resolved later
  util::Range capture;
  util::Range inject;
  Mode mode = Mode::P2p;
  util::Ipv4 bind{};
  util::Ipv4 bcast{};
  util::SockAddr inject_bind;
  uint32_t dup = 1;
  util::Duration ping_every{};
  util::Duration dead_after{};
  util::Duration direct_timeout{};  // max(dead_after / 2, 3 * ping_every)
  uint64_t stats_secs = 60;
  bool verbose = false;
  bool prefer_ipv6 = false;
  uint32_t punch_ttl = 5;
  // Where the PING timestamps start: a random value per process, so that an
  // answer to an earlier process's PING echoes nothing this one sent.
  uint64_t ping_epoch = 0;

  uint64_t dead_after_ms() const { return util::whole_millis(dead_after); }
  uint64_t direct_timeout_ms() const { return util::whole_millis(direct_timeout); }
  // How old an echoed timestamp may be: older answers are of no use.
  util::Duration longest_timeout() const { return std::max(dead_after, direct_timeout); }
};

// Intervals longer than this are cut to it so that monotonic deadlines stay
// representable (about 35 years; far beyond any useful setting).
inline constexpr uint64_t kMaxIntervalMs = uint64_t{1} << 40;

}  // namespace nimbulink::edge
