// The inject side: the other sites' DATA broadcast on the local network, its
// counters, the line for each port's first datagram, and the limited report
// of failed sends.
#pragma once

#include <bitset>
#include <cstdint>
#include <span>

#include "edge/config.hpp"
#include "edge/io.hpp"
#include "edge/stats.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class Injector {
 public:
  Injector(const Config& cfg, Io& io, util::Log& log, EdgeStats& stats);

  // `payload`, DATA of `site` for `port` that came from `src`: broadcast when
  // `port` is one of the inject ports, counted as a bad port otherwise.
  void inject(std::span<const uint8_t> payload, uint16_t port, uint8_t site,
              const util::SockAddr& src, util::Instant now);

 private:
  const Config* cfg_;
  util::Sender* out_;
  util::Log* log_;
  EdgeStats* stats_;
  std::bitset<65536> first_;
  util::LogLimiter report_;
  util::SendAddr to_;  // the last port's broadcast address
};

}  // namespace nimbulink::edge
