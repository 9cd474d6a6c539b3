#include "edge/capture.hpp"

#include <utility>

#include "proto/wire.hpp"

namespace nimbulink::edge {

using util::cat;

CapturePorts::CapturePorts(const Config& cfg, util::Log& log, std::vector<uint16_t> ports)
    : cfg_(&cfg), log_(&log), ports_(std::move(ports)) {}

uint16_t CapturePorts::captured(uint32_t token, std::size_t n, const util::SockAddr& src) {
  const uint16_t port = ports_[token];
  if (!first_[port]) {
    first_[port] = true;
    log_->line(cat(" first packet captured on port ", port, " from ", src));
  }
  if (cfg_->verbose)
    log_->line(cat(" cap port ", port, " from ", src, " len ", n), util::Priority::Debug);
  return port;
}

void CapturePorts::receive_error(uint32_t token, int err, util::Instant now) {
  log_->limited(recv_report_, now,
                [&] { return cat(" recv on port ", ports_[token], ": ", util::err_text(err)); });
}

void CapturePorts::oversized(uint32_t token, std::size_t n, util::Instant now) {
  log_->limited(oversize_report_, now, [&] {
    return cat(" datagram of ", n, " bytes on port ", ports_[token], " longer than ",
               proto::kMaxDataPayload, ": dropped");
  });
}

}  // namespace nimbulink::edge
