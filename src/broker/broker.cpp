#include "broker/broker.hpp"

#include <cerrno>

#include "proto/messages.hpp"

namespace nimbulink::broker {

using util::cat;

Broker::Broker(const proto::Auth& auth, Config config, Sender& sender, util::Log& log,
               util::Instant start, uint64_t wall)
    : auth_(auth),
      config_(config),
      sender_(&sender),
      log_(&log),
      seq_(util::wall_ns_at_least_1(wall)),
      bufs_(kRecvSlots * kSlotStride),
      pong_buf_(proto::kPongBufLen),
      last_stats_(start) {}

void Broker::on_datagram(std::size_t n, const util::SockAddr& src, util::Instant now, uint64_t wall,
                         std::size_t slot) {
  recv_errors_in_row_ = 0;
  const Packet packet = recv_buffer(slot).first(n);

  const std::optional<proto::PacketHeader> opened = auth_.open(packet);
  if (!opened) return reject(packet, src, now);
  const proto::PacketHeader& h = *opened;
  if (h.site == 0) {
    ++bad_auth_;  // only the broker itself speaks as site 0
    return;
  }

  const uint8_t s = h.site;
  SiteState& site = sites_[s];
  const proto::Verdict verdict = site.replay.check(h.seq, now, util::wall_ns_at_least_1(wall));
  if (!proto::accepted(verdict)) {
    ++replay_;  // a copy or a replay: it must not keep the site alive
    return;
  }

  // Only a Fresh packet moves a site: a late one may come from an old path.
  if (verdict == proto::Verdict::Fresh && site.addr != src) {
    if (site.addr) {
      log_->line(cat(" site ", s, ": address ", *site.addr, " -> ", src));
    } else {
      log_->line(cat(" site ", s, ": address none -> ", src));
    }
    site.addr = src;
    site.dest = util::SendAddr(src);
  }
  site.last_seen = now;
  if (!site.online) {
    site.online = true;
    online_[online_count_++] = s;
    ++online_changes_;
    log_->line(cat(" site ", s, " ONLINE (", src, ")"));
  }

  if (h.kind == proto::kind::kData) {
    relay(s, h, packet, now);
  } else if (h.kind == proto::kind::kPing) {
    if (const std::optional<proto::Ping> ping = proto::Ping::read(proto::payload_of(packet))) {
      answer_ping(s, *ping, src, now);
    }
  }
}

void Broker::reject(Packet packet, const util::SockAddr& src, util::Instant now) {
  ++bad_auth_;
  const std::optional<uint64_t> held = reject_report_.occur(now);
  if (!held) return;
  const util::SockAddr from = src.unmapped();
  if (const std::optional<proto::ClaimedHeader> claimed = proto::peek_header(packet)) {
    log_->line(cat(" REJECTED nimbulink packet from ", from, " (site ", claimed->site, ", v",
                   claimed->version, "): WRONG KEY or version mismatch (+", *held,
                   " more rejected)"),
               util::Priority::Warning);
  } else {
    log_->line(cat(" rejected non-nimbulink packet from ", from, " (", packet.size(), " bytes) (+",
                   *held, " more rejected)"),
               util::Priority::Warning);
  }
}

void Broker::relay(uint8_t s, const proto::PacketHeader& h, Packet packet, util::Instant now) {
  SiteState& from = sites_[s];
  ++from.in_pkts;
  from.in_bytes += packet.size();
  if (config_.verbose) {
    log_->line(cat(" data site ", s, " port ", h.port, " len ", packet.size() - proto::kOverhead),
               util::Priority::Debug);
  }

  for (std::size_t i = 0; i < online_count_; ++i) {
    const uint8_t t = online_[i];
    if (t == s) continue;
    SiteState& to = sites_[t];
    if (!to.addr) continue;
    for (uint32_t copy = 0; copy < config_.dup; ++copy) {
      const int err = sender_->send_to_ready(packet, to.dest);
      if (err == 0) {
        ++to.out_pkts;
        continue;
      }
      ++send_err_;
      if (const std::optional<uint64_t> held = io_report_.occur(now)) {
        log_->line(cat(" send to site ", t, " ", *to.addr, ": ", util::err_text(err), " (+", *held,
                       " suppressed)"),
                   util::Priority::Warning);
      }
    }
  }
}

void Broker::answer_ping(uint8_t s, const proto::Ping& ping, const util::SockAddr& src,
                         util::Instant now) {
  proto::BrokerPongWriter pong(proto::payload_room(pong_buf_), ping.timestamp, online());
  for (const uint8_t t : online()) {
    if (t == s || !sites_[t].addr) continue;
    pong.add_record(t, *sites_[t].addr);
  }

  ++seq_;
  const std::size_t total = auth_.seal(pong_buf_, proto::kind::kPong, 0, seq_, 0, pong.size());
  const int err = sender_->send_to({pong_buf_.data(), total}, src);
  if (err == 0) return;
  ++send_err_;
  if (const std::optional<uint64_t> held = io_report_.occur(now)) {
    log_->line(cat(" pong to ", src, ": ", util::err_text(err), " (+", *held, " suppressed)"),
               util::Priority::Warning);
  }
}

bool Broker::on_recv_error(int err, util::Instant now) {
  if (err == EAGAIN || err == EWOULDBLOCK) return false;
  if (++recv_errors_in_row_ > kMaxRecvErrorsInRow) return false;
  if (err == EINTR || err == ECONNREFUSED) return true;  // ECONNREFUSED: an earlier send's ICMP
  if (const std::optional<uint64_t> held = io_report_.occur(now)) {
    log_->line(cat(" recv: ", util::err_text(err), " (+", *held, " suppressed)"),
               util::Priority::Warning);
  }
  return true;
}

void Broker::after_drain(util::Instant now) {
  sweep(now);
  statistics(now);
}

void Broker::sweep(util::Instant now) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < online_count_; ++i) {
    const uint8_t s = online_[i];
    SiteState& site = sites_[s];
    if (site.last_seen && util::whole_seconds(*site.last_seen, now) < kOfflineSecs) {
      online_[kept++] = s;
      continue;
    }
    site.online = false;
    ++online_changes_;
    log_->line(cat(" site ", s, " OFFLINE (no packets for ", kOfflineSecs, "s)"),
               util::Priority::Warning);
  }
  online_count_ = kept;
}

void Broker::statistics(util::Instant now) {
  if (config_.stats_secs == 0 || util::whole_seconds(last_stats_, now) < config_.stats_secs) {
    return;
  }
  last_stats_ = now;
  std::string sites;
  for (std::size_t i = 0; i < online_count_; ++i) {
    const uint8_t s = online_[i];
    SiteState& site = sites_[s];
    util::append(sites, cat(" [site ", s, " in=", site.in_pkts, " (", site.in_bytes / 1024,
                            " kB) out=", site.out_pkts, "]"));
    site.in_pkts = 0;
    site.in_bytes = 0;
    site.out_pkts = 0;
  }
  log_->line(cat(" stats ", config_.stats_secs, "s: online=", online_count_, sites,
                 " bad_auth=", bad_auth_, " replay=", replay_, " send_err=", send_err_));
  bad_auth_ = 0;
  replay_ = 0;
  send_err_ = 0;
}

}  // namespace nimbulink::broker
