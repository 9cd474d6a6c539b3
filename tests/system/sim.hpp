// What the virtual-clock simulations share: the installation, addresses, the
// punch-cycle clock and the edges' configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "edge/config.hpp"
#include "util/addr.hpp"

namespace nimbulink::test {

inline constexpr std::string_view kSimSecret = "simulated installation secret";

inline util::SockAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return util::SockAddr::v4({a, b, c, d}, port);
}

// Wall-clock nanoseconds at a phase of the 45 s punch cycle.
inline uint64_t wall_at_phase(uint64_t phase_ms) {
  return (40000000ull * 45000 + phase_ms) * 1000000ull;
}

struct Datagram {
  util::SockAddr from, to;
  std::vector<uint8_t> bytes;
};

// Site 1 captures what site 2 injects and the other way round; the broker is
// 198.51.100.1:40000 and the timers are the defaults.
inline edge::Config sim_edge_config(uint8_t site, edge::Mode mode) {
  using namespace std::chrono_literals;
  edge::Config c;
  c.site = site;
  c.broker = "198.51.100.1:40000";
  const util::Range low{5000, 5001}, high{6000, 6001};
  c.capture = site == 1 ? low : high;
  c.inject = site == 1 ? high : low;
  c.mode = mode;
  c.bcast = {10, site, 0, 255};
  c.inject_bind = v4(0, 0, 0, 0, 0);
  c.ping_every = 500ms;
  c.dead_after = 3000ms;
  c.direct_timeout = 1500ms;
  c.stats_secs = 0;
  return c;
}

}  // namespace nimbulink::test
