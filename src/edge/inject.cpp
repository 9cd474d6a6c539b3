#include "edge/inject.hpp"

namespace nimbulink::edge {

using util::cat;

Injector::Injector(const Config& cfg, Io& io, util::Log& log, EdgeStats& stats)
    : cfg_(&cfg),
      out_(&io.inject_out()),
      log_(&log),
      stats_(&stats),
      to_(util::SockAddr::v4(cfg.bcast, 0)) {}

void Injector::inject(std::span<const uint8_t> payload, uint16_t port, uint8_t site,
                      const util::SockAddr& src, util::Instant now) {
  EdgeStats& s = *stats_;
  if (!cfg_->inject.contains(port)) {
    s.bad_port += 1;
    return;
  }
  if (to_.addr.port != port) to_ = util::SendAddr(util::SockAddr::v4(cfg_->bcast, port));
  const util::SockAddr& to = to_.addr;
  if (int err = out_->send(payload, to_); err == 0) {
    s.injected += 1;
  } else {
    s.inj_err += 1;
    log_->limited(report_, now, [&] { return cat(" inject to ", to, ": ", util::err_text(err)); });
  }
  if (!first_[port]) {
    first_[port] = true;
    log_->line(cat(" first packet injected on port ", port, " (from site ", site, ")"));
  }
  if (cfg_->verbose) {
    log_->line(cat(" inj port ", port, " from site ", site, " via ", src, " len ", payload.size()),
               util::Priority::Debug);
  }
}

}  // namespace nimbulink::edge
