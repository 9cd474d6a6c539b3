// The broker's core: it takes each datagram the loop received, screens it
// through the site table, relays DATA and answers PINGs; after each drain it
// sweeps the table and keeps the statistics. It makes no system call: the
// loop owns the socket, the buffers and the clocks, and sends go through a
// util::Sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "broker/site_table.hpp"
#include "broker/stats.hpp"
#include "proto/auth.hpp"
#include "proto/messages.hpp"
#include "proto/wire.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/send.hpp"
#include "util/stalls.hpp"
#include "util/time.hpp"

namespace nimbulink::broker {

struct Config {
  uint32_t dup = 1;          // copies per destination, 1..5
  uint64_t stats_secs = 60;  // statistics period; 0 = off
  bool verbose = false;      // one line per relayed DATA packet
};

class Broker {
 public:
  static constexpr uint64_t kOfflineSecs = SiteTable::kOfflineSecs;
  // The sweep and the statistics run at least this often.
  static constexpr util::Duration kMaxWait = std::chrono::seconds(1);

  // `sender` is the listen socket's. `wall` seeds the PONG sequence counter
  // (1 when the clock reads 0); `start` opens the first statistics period.
  Broker(const proto::Auth& auth, Config config, util::Sender& sender, util::Log& log,
         util::Instant start, uint64_t wall);

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // One datagram from `src`, as received; DATA is relayed from these bytes.
  void on_datagram(std::span<const uint8_t> packet, const util::SockAddr& src, util::Instant now,
                   uint64_t wall);

  // A receive error that the loop reports: at most one line per 5 s, shared
  // with the send errors.
  void report_recv_error(int err, util::Instant now);

  // What the kernel dropped on the socket since the loop last looked (once per
  // drained batch): a WARNING at most every 5 s with the drops since the last.
  void on_drops(uint64_t n, util::Instant now);

  // After each drain: the offline sweep, the sites' lines held back by their
  // limit, then the statistics check. The loop calls it by `next_wake()`; a
  // call much later than that follows a stall of the process, whose time is
  // not counted as the sites' silence.
  void after_drain(util::Instant now);
  // A second after the last `after_drain` at the latest, or when a held-back
  // line is due before.
  util::Instant next_wake() const { return next_wake_; }

  // Read access for the tests and the run loop.
  const SiteState& site(uint8_t s) const { return table_.site(s); }
  const SiteCounters& counters(uint8_t s) const { return stats_.site(s); }
  std::span<const uint8_t> online() const { return table_.online(); }
  uint64_t bad_auth() const { return stats_.bad_auth; }
  uint64_t replay_drops() const { return stats_.replay; }
  uint64_t send_errors() const { return stats_.send_err; }
  uint64_t seq() const { return seq_; }
  // The last drop WARNING's figure while drops go on (nothing once they have
  // stopped for 10 s).
  std::optional<uint64_t> shown_drops(util::Instant now) const;

 private:
  using Packet = std::span<const uint8_t>;
  void reject(Packet packet, const util::SockAddr& src, util::Instant now);
  void relay(uint8_t s, const proto::PacketHeader& h, Packet packet, util::Instant now);
  void answer_ping(uint8_t s, const proto::Ping& ping, const util::SockAddr& src,
                   util::Instant now);

  proto::Auth auth_;
  Config config_;
  util::Sender* sender_;
  util::Log* log_;

  SiteTable table_;
  BrokerStats stats_;
  uint64_t seq_;
  std::vector<uint8_t> pong_buf_;

  util::LogLimiter io_report_;
  util::LogLimiter reject_report_;

  void flush_drops(util::Instant now);
  util::DropReport drops_;
  uint64_t shown_drops_ = 0;
  util::Instant next_wake_;
  util::Stalls stalls_;
};

}  // namespace nimbulink::broker
