#include "edge/edge.hpp"

#include <utility>

namespace nimbulink::edge {

using util::cat;

Edge::Edge(Config config, const proto::Auth& auth, std::vector<uint16_t> ports, Io& io,
           util::Log& log, util::Instant now, uint64_t wall)
    : cfg_(std::move(config)),
      io_(&io),
      log_(&log),
      ports_(std::move(ports)),
      clock_(now, cfg_.ping_epoch),
      sealer_(auth, cfg_.site, wall),
      link_(cfg_, io, log, now),
      paths_(cfg_, io, sealer_, log),
      dests_(cfg_.mode),
      stats_(cfg_.stats_secs, now),
      next_tick_(now),
      capture_drops_(ports_.size()) {}

void Edge::on_lookup_result(const LookupResult& result, util::Instant now) {
  // A new tunnel socket: its first PING goes out in this iteration.
  if (link_.on_lookup_result(result, paths_.any_direct_up())) next_tick_ = now;
}

void Edge::on_timers(util::Instant now, uint64_t wall) {
  if (now >= next_tick_) {
    next_tick_ = now + cfg_.ping_every;
    tick(now, wall);
  }
  if (drops_waiting_) report_waiting_drops(now);
  if (std::optional<std::string> line = stats_.step(now, link_.connected(), paths_.peers())) {
    log_->line(*line);
  }
}

void Edge::tick(util::Instant now, uint64_t wall) {
  if (link_.has_tunnel()) {
    const uint64_t timestamp = clock_.timestamp(now);
    const uint64_t tick = ticks_.add(timestamp);
    if (link_.addr()) ping_broker(timestamp, tick, now);
    if (cfg_.mode != Mode::Relay) paths_.ping(now, wall, timestamp, tick, link_.normal_ttl());
  }
  paths_.check(now);
  if (link_.check(now, wall)) link_.report_lost(paths_.broker_lost());
}

void Edge::ping_broker(uint64_t timestamp, uint64_t tick, util::Instant now) {
  const int err = link_.ping(sealer_, timestamp, tick, now);
  if (err == 0) return;
  stats_.counters().tx_err += 1;
  log_->limited(send_report_, now, [&] { return cat(" ping broker: ", util::err_text(err)); });
}

}  // namespace nimbulink::edge
