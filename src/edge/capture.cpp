// Capture path: local broadcasts into the tunnel.
#include <cerrno>

#include "edge/edge.hpp"

namespace nimbulink::edge {

using util::cat;

void Edge::on_captured(uint32_t token, std::size_t n, const util::SockAddr& src, util::Instant now,
                       std::size_t slot) {
  uint16_t port = ports_[token];
  stats_.captured += 1;
  stats_.captured_bytes += n;
  if (!first_cap_[port]) {
    first_cap_[port] = true;
    log(cat(" first packet captured on port ", port, " from ", src));
  }
  if (cfg_.verbose) log(cat(" cap port ", port, " from ", src, " len ", n), util::Priority::Debug);
  if (!has_tunnel_) {
    stats_.nolink += 1;
    return;
  }
  seq_ += 1;
  std::span<uint8_t> buf(cap_buf_.data() + slot * proto::kRecvSlotStride, proto::kRecvBufLen);
  std::size_t len = auth_.seal(buf, proto::kind::kData, cfg_.site, seq_, port, n);
  send_copies(buf.first(len), now);
}

void Edge::on_capture_error(uint32_t token, int err, util::Instant now) {
  if (err == EINTR) return;
  if (auto held = recv_report_.occur(now)) {
    log(cat(" recv on port ", ports_[token], ": ", util::err_text(err), " (+", *held,
            " suppressed)"),
        util::Priority::Warning);
  }
}

const std::vector<util::SendAddr>& Edge::copy_dests() {
  if (dests_stale_) {
    build_dests();
    dests_stale_ = false;
  }
  return copy_dests_;
}

// Direct addresses of peers with a working path first, then the broker when
// the mode wants it or some online peer has no direct path.
void Edge::build_dests() {
  copy_dests_.clear();
  direct_count_ = 0;
  bool relay = cfg_.mode != Mode::P2p;
  if (cfg_.mode != Mode::Relay) {
    for (const Peer& p : peers_) {
      if (p.direct_up && p.direct) {
        copy_dests_.emplace_back(*p.direct);
        direct_count_ += 1;
      } else if (p.online) {
        relay = true;
      }
    }
  }
  if (direct_count_ == 0) relay = true;
  if (relay && broker_addr_) copy_dests_.emplace_back(*broker_addr_);
}

void Edge::send_copies(std::span<const uint8_t> packet, util::Instant now) {
  const std::vector<util::SendAddr>& dests = copy_dests();
  for (std::size_t i = 0; i < dests.size(); ++i) {
    const util::SendAddr& to = dests[i];
    bool direct = i < direct_count_;
    for (uint32_t copy = 0; copy < cfg_.dup; ++copy) {
      int err = io_->send_tunnel_ready(packet, to);
      if (err == 0) {
        (direct ? stats_.tx_direct : stats_.tx_relay) += 1;
        continue;
      }
      stats_.tx_err += 1;
      if (auto held = send_report_.occur(now)) {
        log(cat(" send to ", to.addr, ": ", util::err_text(err), " (+", *held, " suppressed)"),
            util::Priority::Warning);
      }
    }
  }
}

}  // namespace nimbulink::edge
