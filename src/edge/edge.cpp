#include "edge/edge.hpp"

#include <utility>

namespace nimbulink::edge {

using util::cat;

Edge::Edge(Config config, const proto::Auth& auth, std::vector<uint16_t> ports, Io& io,
           util::Log& log, util::Instant now, uint64_t wall)
    : cfg_(std::move(config)),
      log_(&log),
      capture_(cfg_, log, std::move(ports)),
      stats_(cfg_.stats_secs, now),
      tunnel_(cfg_, auth, io, log, stats_, now, wall),
      link_(cfg_, tunnel_, io, log, now),
      paths_(cfg_, peers_, tunnel_, log),
      injector_(cfg_, io, log, stats_.counters()),
      next_tick_(now),
      drops_(capture_, log) {}

void Edge::on_captured(uint16_t port, std::span<uint8_t> buf, std::size_t n,
                       const util::SockAddr& src, util::Instant now) {
  EdgeStats& s = stats_.counters();
  s.captured += 1;
  s.captured_bytes += n;
  capture_.captured(port, n, src);
  if (!tunnel_.is_open()) {
    s.nolink += 1;
    return;
  }
  tunnel_.send_copies(buf, port, n, paths_.copies_to(link_.addr(), link_.addr_version()), now);
}

void Edge::report_capture_error(uint16_t port, int err, util::Instant now) {
  capture_.receive_error(port, err, now);
}

void Edge::on_oversized(uint16_t port, std::size_t n, util::Instant now) {
  capture_.oversized(port, n, now);
}

void Edge::on_capture_drops(uint16_t port, uint64_t n, util::Instant now) {
  drops_.on_capture(port, n, now);
}

void Edge::on_tunnel_drops(uint64_t n, util::Instant now) {
  drops_.on_tunnel(n, now);
}

void Edge::on_lookup_result(const LookupResult& result, util::Instant now) {
  // A new tunnel socket: its first PING goes out in this iteration.
  if (link_.on_lookup_result(result, paths_.any_direct_up())) next_tick_ = now;
}

void Edge::on_timers(util::Instant now, uint64_t wall) {
  if (const std::optional<util::Stall> stall = stalls_.woke(now)) {
    link_.excuse(*stall);
    paths_.excuse(*stall);
  }
  if (now >= next_tick_) {
    next_tick_ = now + cfg_.ping_every;
    tick(now, wall);
  }
  paths_.flush_lines(now);
  drops_.report_waiting(now);
  const std::vector<std::string> lines = stats_.step(now, link_.connected(), paths_.peers());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    log_->line(lines[i], i == 0 ? util::Priority::Info : util::Priority::Warning);
  }
  stalls_.expect(next_wake());
}

util::Instant Edge::next_wake() const {
  return *util::earliest(util::earliest(next_tick_, paths_.lines_due()), drops_.lines_due());
}

void Edge::tick(util::Instant now, uint64_t wall) {
  if (tunnel_.is_open()) {
    tunnel_.tick(now);
    if (link_.addr()) link_.ping(now);
    if (cfg_.mode != Mode::Relay) paths_.ping(now, wall);
  }
  paths_.check(now);
  if (link_.check(now, wall)) report_lost(paths_.broker_lost());
}

// The LOST line; `direct` lists the sites whose direct paths keep running.
void Edge::report_lost(const std::vector<uint8_t>& direct) {
  const std::string head = cat(" LOST broker (no pong for ", cfg_.dead_after_ms(), " ms) \u2013 ");
  if (direct.empty()) {
    log_->line(cat(head, "will reconnect"), util::Priority::Warning);
    return;
  }
  std::string sites;
  for (uint8_t s : direct) sites += cat(sites.empty() ? "" : ", ", s);
  log_->line(cat(head, "direct path(s) to [", sites, "] keep running"), util::Priority::Warning);
}

}  // namespace nimbulink::edge
