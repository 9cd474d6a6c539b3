// The capture sockets as the core sees them: their ports, the line for each
// port's first datagram, and the limited reports of receive errors and of
// datagrams too long to carry.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "edge/config.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class CapturePorts {
 public:
  // `ports` are the bound capture ports, in any order.
  CapturePorts(const Config& cfg, util::Log& log, std::vector<uint16_t> ports);

  // The ports in rising order, and where `port` stands among them (nothing
  // for a port that is not bound).
  uint16_t port(std::size_t index) const { return ports_[index]; }
  std::size_t size() const { return ports_.size(); }
  std::optional<std::size_t> index(uint16_t port) const;

  // A datagram of `n` bytes from `src` on `port`. The first on each port has
  // a line, and with --verbose every one has.
  void captured(uint16_t port, std::size_t n, const util::SockAddr& src);
  // At most one line per 5 s for each.
  void receive_error(uint16_t port, int err, util::Instant now);
  void oversized(uint16_t port, std::size_t n, util::Instant now);

 private:
  const Config* cfg_;
  util::Log* log_;
  std::vector<uint16_t> ports_;
  std::bitset<65536> first_;
  util::LogLimiter recv_report_;
  util::LogLimiter oversize_report_;
};

}  // namespace nimbulink::edge
