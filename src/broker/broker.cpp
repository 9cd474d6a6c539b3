#include "broker/broker.hpp"

#include <optional>
#include <string>

namespace nimbulink::broker {

using util::cat;

Broker::Broker(const proto::Auth& auth, Config config, util::Sender& sender, util::Log& log,
               util::Instant start, uint64_t wall)
    : auth_(auth),
      config_(config),
      sender_(&sender),
      log_(&log),
      table_(log),
      stats_(config.stats_secs, start),
      seq_(util::wall_ns_at_least_1(wall)),
      pong_buf_(proto::kPongBufLen),
      next_wake_(start) {}

void Broker::on_datagram(Packet packet, const util::SockAddr& src, util::Instant now,
                         uint64_t wall) {
  const std::optional<proto::PacketHeader> opened = auth_.open(packet);
  if (!opened) return reject(packet, src, now);
  const proto::PacketHeader& h = *opened;
  const proto::Take take = proto::take(proto::kBrokerTakes, h.kind, proto::sender_of(h.site, 0));
  if (take == proto::Take::Drop) {
    ++stats_.bad_auth;
    return;
  }

  const uint8_t s = h.site;
  const proto::Verdict verdict = table_.screen(s, h.seq, now, wall);
  if (!proto::accepted(verdict)) {
    ++stats_.replay;  // a copy or a replay: it must not keep the site alive
    return;
  }
  const std::optional<proto::Ping> ping =
      h.kind == proto::kind::kPing ? proto::Ping::read(proto::payload_of(packet)) : std::nullopt;
  const bool to_broker = ping && proto::Ping::site_of(ping->timestamp) == 0;
  if (table_.accept(s, verdict, src, now, {packet.size(), to_broker})) {
    stats_.refusals.add(Refusal::KeptAddress);
  }
  if (take == proto::Take::Screen) return;

  if (h.kind == proto::kind::kData) {
    relay(s, h, packet, now);
  } else if (ping) {
    answer_ping(s, *ping, src, now);
  }
}

// A refused datagram is counted; the line says whether it looked like one of
// ours (then the key or the version differ) or not.
void Broker::reject(Packet packet, const util::SockAddr& src, util::Instant now) {
  ++stats_.bad_auth;
  log_->limited(
      reject_report_, now,
      [&] {
        const util::SockAddr from = src.unmapped();
        // Authentication failed, so the site and version printed here are only what the bytes
        // claim.
        if (const std::optional<proto::ClaimedHeader> claimed = proto::peek_header(packet)) {
          return cat(" REJECTED nimbulink packet from ", from, " (site ", claimed->site, ", v",
                     claimed->version, "): WRONG KEY or version mismatch");
        }
        return cat(" rejected non-nimbulink packet from ", from, " (", packet.size(), " bytes)");
      },
      "more rejected");
}

void Broker::relay(uint8_t s, const proto::PacketHeader& h, Packet packet, util::Instant now) {
  SiteCounters& from = stats_.site(s);
  ++from.in_pkts;
  from.in_bytes += packet.size();
  if (config_.verbose) {
    log_->line(cat(" data site ", s, " port ", h.port, " len ", packet.size() - proto::kOverhead),
               util::Priority::Debug);
  }

  for (const uint8_t t : table_.online()) {
    if (t == s) continue;
    const SiteState& to = table_.site(t);
    if (!to.addr) continue;
    for (uint32_t copy = 0; copy < config_.dup; ++copy) {
      const int err = sender_->send(packet, to.dest);
      if (err == 0) {
        ++stats_.site(t).out_pkts;
        continue;
      }
      ++stats_.send_err;
      log_->limited(io_report_, now, [&] {
        return cat(" send to site ", t, " ", *to.addr, ": ", util::err_text(err));
      });
    }
  }
}

// The answer goes to the PING's source. One that has not shown it is the
// site's address (a copy of the site's PING sent from elsewhere, or the site
// itself, moved, until its address follows) gets no more than three times
// what it sent: the online list, and the records that fit. The whole list
// or nothing, since a list cut short would take sites offline at the edge.
void Broker::answer_ping(uint8_t s, const proto::Ping& ping, const util::SockAddr& src,
                         util::Instant now) {
  const std::span<const uint8_t> online = table_.online();
  const uint64_t room = table_.pong_room(s, src);
  if (room < proto::kOverhead + proto::kPongListOffset + online.size()) {
    stats_.refusals.add(Refusal::PongWithheld);
    return;
  }
  const std::span<uint8_t> payload = proto::payload_room(pong_buf_);
  proto::BrokerPongWriter pong(
      payload.first(std::min<uint64_t>(payload.size(), room - proto::kOverhead)), ping.timestamp,
      online);
  for (const uint8_t t : online) {
    const SiteState& site = table_.site(t);
    if (t == s || !site.addr) continue;
    if (!pong.add_record(t, *site.addr)) break;
  }

  ++seq_;
  const std::size_t total = auth_.seal(pong_buf_, proto::kind::kPong, 0, seq_, 0, pong.size());
  const int err = sender_->send({pong_buf_.data(), total}, util::SendAddr(src));
  if (err == 0) {
    table_.pong_sent(s, src, total);
    return;
  }
  ++stats_.send_err;
  log_->limited(io_report_, now, [&] { return cat(" pong to ", src, ": ", util::err_text(err)); });
}

void Broker::report_recv_error(int err, util::Instant now) {
  log_->limited(io_report_, now, [&] { return cat(" recv: ", util::err_text(err)); });
}

void Broker::on_drops(uint64_t n, util::Instant now) {
  drops_.add(n, now);
  flush_drops(now);
}

void Broker::flush_drops(util::Instant now) {
  const std::optional<uint64_t> n = drops_.take(now);
  if (!n) return;
  log_->line(util::drop_line("the broker socket", *n), util::Priority::Warning);
  shown_drops_ = *n;
}

std::optional<uint64_t> Broker::shown_drops(util::Instant now) const {
  const std::optional<util::Instant>& last = drops_.last_drop();
  if (!last || now >= *last + std::chrono::seconds(10) || shown_drops_ == 0) return std::nullopt;
  return shown_drops_;
}

void Broker::after_drain(util::Instant now) {
  if (const std::optional<util::Stall> stall = stalls_.woke(now)) table_.excuse(*stall);
  // Drops held back by the limit go out once its 5 s have passed.
  if (drops_.waiting()) flush_drops(now);
  table_.sweep(now);
  table_.flush_lines(now);
  const std::vector<std::string> lines = stats_.step(now, table_.online());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    log_->line(lines[i], i == 0 ? util::Priority::Info : util::Priority::Warning);
  }
  next_wake_ = *util::earliest(now + kMaxWait, table_.lines_due());
  stalls_.expect(next_wake_);
}

}  // namespace nimbulink::broker
