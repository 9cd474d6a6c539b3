#include "edge/capture.hpp"

#include <algorithm>
#include <utility>

#include "proto/wire.hpp"

namespace nimbulink::edge {

using util::cat;

CapturePorts::CapturePorts(const Config& cfg, util::Log& log, std::vector<uint16_t> ports)
    : cfg_(&cfg), log_(&log), ports_(std::move(ports)) {
  std::sort(ports_.begin(), ports_.end());
}

std::optional<std::size_t> CapturePorts::index(uint16_t port) const {
  const auto at = std::lower_bound(ports_.begin(), ports_.end(), port);
  if (at == ports_.end() || *at != port) return std::nullopt;
  return static_cast<std::size_t>(at - ports_.begin());
}

void CapturePorts::captured(uint16_t port, std::size_t n, const util::SockAddr& src) {
  if (!first_[port]) {
    first_[port] = true;
    log_->line(cat(" first packet captured on port ", port, " from ", src));
  }
  if (cfg_->verbose)
    log_->line(cat(" cap port ", port, " from ", src, " len ", n), util::Priority::Debug);
}

void CapturePorts::receive_error(uint16_t port, int err, util::Instant now) {
  log_->limited(recv_report_, now,
                [&] { return cat(" recv on port ", port, ": ", util::err_text(err)); });
}

void CapturePorts::oversized(uint16_t port, std::size_t n, util::Instant now) {
  log_->limited(oversize_report_, now, [&] {
    return cat(" datagram of ", n, " bytes on port ", port, " longer than ", proto::kMaxDataPayload,
               ": dropped");
  });
}

}  // namespace nimbulink::edge
