// What the kernel dropped on the edge's sockets before they were read.
#include <string>

#include "edge/edge.hpp"

namespace nimbulink::edge {

using util::cat;

namespace {

// The status text shows the last figure until drops have stopped for this long.
constexpr util::Duration kDropsShownFor = std::chrono::seconds(10);

std::string socket_name(std::optional<uint16_t> port) {
  return port ? cat("capture port ", *port) : std::string("the tunnel socket");
}

}  // namespace

void Edge::on_capture_drops(uint32_t token, uint64_t n, util::Instant now) {
  if (n == 0) return;
  capture_drops_[token].add(n, now);
  report_drops(capture_drops_[token], capture_.port(token), now);
}

void Edge::on_tunnel_drops(uint64_t n, util::Instant now) {
  if (n == 0) return;
  tunnel_drops_.add(n, now);
  report_drops(tunnel_drops_, std::nullopt, now);
}

void Edge::report_drops(util::DropReport& report, std::optional<uint16_t> port, util::Instant now) {
  if (shown_drops_ && shown_drops_->port == port) shown_drops_->last_drop = now;
  if (flush_drops(report, port, now)) drops_waiting_ = true;
}

// Drops held back by a socket's limit go out once its 5 s have passed, so
// that the lines add up to what the kernel counted.
void Edge::report_waiting_drops(util::Instant now) {
  drops_waiting_ = false;
  for (std::size_t t = 0; t < capture_drops_.size(); ++t) {
    if (flush_drops(capture_drops_[t], capture_.port(t), now)) drops_waiting_ = true;
  }
  if (flush_drops(tunnel_drops_, std::nullopt, now)) drops_waiting_ = true;
}

// True when drops still wait for the socket's next line.
bool Edge::flush_drops(util::DropReport& report, std::optional<uint16_t> port, util::Instant now) {
  const std::optional<uint64_t> n = report.take(now);
  if (!n) return report.waiting();
  log_->line(util::drop_line(socket_name(port), *n), util::Priority::Warning);
  shown_drops_ = ShownDrops{port, *n, *report.last_drop()};
  ++drops_version_;
  return false;
}

std::optional<util::Instant> Edge::drops_shown_until() const {
  if (!shown_drops_) return std::nullopt;
  return shown_drops_->last_drop + kDropsShownFor;
}

std::string Edge::drops_status(util::Instant now) const {
  const std::optional<util::Instant> until = drops_shown_until();
  if (!until || now >= *until) return {};
  return cat("; kernel dropped ", shown_drops_->count, " datagram(s) on ",
             socket_name(shown_drops_->port));
}

}  // namespace nimbulink::edge
