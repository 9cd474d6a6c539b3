#include "edge/kernel_drops.hpp"

namespace nimbulink::edge {

using util::cat;

namespace {

// The status text shows the last figure until drops have stopped for this long.
constexpr util::Duration kDropsShownFor = std::chrono::seconds(10);

std::string socket_name(std::optional<uint16_t> port) {
  return port ? cat("capture port ", *port) : std::string("the tunnel socket");
}

}  // namespace

KernelDrops::KernelDrops(const CapturePorts& ports, util::Log& log)
    : ports_(&ports), log_(&log), capture_(ports.size()) {}

void KernelDrops::on_capture(uint16_t port, uint64_t n, util::Instant now) {
  const std::optional<std::size_t> i = ports_->index(port);
  if (n == 0 || !i) return;
  capture_[*i].add(n, now);
  report(capture_[*i], port, now);
}

void KernelDrops::on_tunnel(uint64_t n, util::Instant now) {
  if (n == 0) return;
  tunnel_.add(n, now);
  report(tunnel_, std::nullopt, now);
}

void KernelDrops::report(util::DropReport& report, std::optional<uint16_t> port,
                         util::Instant now) {
  // Drops held back by the limit keep the last figure in the text.
  if (figure_ && figure_->port == port) figure_->last_drop = now;
  if (flush(report, port, now)) waiting_ = true;
}

// Drops held back by a socket's limit go out once its 5 s have passed, so
// that the lines add up to what the kernel counted.
void KernelDrops::report_waiting(util::Instant now) {
  if (!waiting_) return;
  waiting_ = false;
  for (std::size_t i = 0; i < capture_.size(); ++i) {
    if (flush(capture_[i], ports_->port(i), now)) waiting_ = true;
  }
  if (flush(tunnel_, std::nullopt, now)) waiting_ = true;
}

std::optional<util::Instant> KernelDrops::lines_due() const {
  if (!waiting_) return std::nullopt;  // as most of the time
  std::optional<util::Instant> due = tunnel_.due();
  for (const util::DropReport& r : capture_) due = util::earliest(due, r.due());
  return due;
}

// True when drops still wait for the socket's next line.
bool KernelDrops::flush(util::DropReport& report, std::optional<uint16_t> port, util::Instant now) {
  const std::optional<uint64_t> n = report.take(now);
  if (!n) return report.waiting();
  log_->line(util::drop_line(socket_name(port), *n), util::Priority::Warning);
  figure_ = Figure{port, *n, *report.last_drop()};
  return false;
}

std::string KernelDrops::status(util::Instant now) const {
  if (!figure_ || now >= figure_->last_drop + kDropsShownFor) return {};
  return cat("; kernel dropped ", figure_->count, " datagram(s) on ", socket_name(figure_->port));
}

}  // namespace nimbulink::edge
