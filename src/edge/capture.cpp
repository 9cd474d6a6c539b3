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
  if (!link_.has_tunnel()) {
    s.nolink += 1;
    return;
  }
  send_copies(sealer_.data(buf, port, n), now);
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

void Edge::send_copies(std::span<const uint8_t> packet, util::Instant now) {
  const Destinations::List dests =
      dests_.of(paths_.peers(), paths_.version(), link_.addr(), link_.version());
  EdgeStats& s = stats_.counters();
  for (std::size_t i = 0; i < dests.addrs.size(); ++i) {
    const util::SendAddr& to = dests.addrs[i];
    const bool direct = i < dests.direct;
    for (uint32_t copy = 0; copy < cfg_.dup; ++copy) {
      const int err = io_->send_tunnel_ready(packet, to);
      if (err == 0) {
        (direct ? s.tx_direct : s.tx_relay) += 1;
        continue;
      }
      s.tx_err += 1;
      log_->limited(send_report_, now,
                    [&] { return cat(" send to ", to.addr, ": ", util::err_text(err)); });
    }
  }
}

}  // namespace nimbulink::edge
