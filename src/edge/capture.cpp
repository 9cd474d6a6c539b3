// Capture path: local broadcasts into the tunnel.
#include "edge/edge.hpp"

namespace nimbulink::edge {

using util::cat;

void Edge::on_captured(uint32_t token, std::span<uint8_t> buf, std::size_t n,
                       const util::SockAddr& src, util::Instant now) {
  const uint16_t port = ports_[token];
  EdgeStats& s = stats_.counters();
  s.captured += 1;
  s.captured_bytes += n;
  if (!first_cap_[port]) {
    first_cap_[port] = true;
    log_->line(cat(" first packet captured on port ", port, " from ", src));
  }
  if (cfg_.verbose)
    log_->line(cat(" cap port ", port, " from ", src, " len ", n), util::Priority::Debug);
  if (!tunnel_.is_open()) {
    s.nolink += 1;
    return;
  }
  tunnel_.send_copies(buf, port, n, now);
}

void Edge::report_capture_error(uint32_t token, int err, util::Instant now) {
  log_->limited(recv_report_, now,
                [&] { return cat(" recv on port ", ports_[token], ": ", util::err_text(err)); });
}

void Edge::on_oversized(uint32_t token, std::size_t n, util::Instant now) {
  log_->limited(oversize_report_, now, [&] {
    return cat(" datagram of ", n, " bytes on port ", ports_[token], " longer than ",
               proto::kMaxDataPayload, ": dropped");
  });
}

}  // namespace nimbulink::edge
