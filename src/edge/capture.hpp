// The capture sockets as the core sees them: their ports in token order, the
// line for each port's first datagram, and the limited reports of receive
// errors and of datagrams too long to carry.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "edge/config.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class CapturePorts {
 public:
  // `ports` are the bound capture ports in token order.
  CapturePorts(const Config& cfg, util::Log& log, std::vector<uint16_t> ports);

  uint16_t port(uint32_t token) const { return ports_[token]; }
  std::size_t size() const { return ports_.size(); }

  // A datagram of `n` bytes from `src` on `token`: its port. The first on
  // each port has a line, and with --verbose every one has.
  uint16_t captured(uint32_t token, std::size_t n, const util::SockAddr& src);
  // At most one line per 5 s for each.
  void receive_error(uint32_t token, int err, util::Instant now);
  void oversized(uint32_t token, std::size_t n, util::Instant now);

 private:
  const Config* cfg_;
  util::Log* log_;
  std::vector<uint16_t> ports_;
  std::bitset<65536> first_;
  util::LogLimiter recv_report_;
  util::LogLimiter oversize_report_;
};

}  // namespace nimbulink::edge
