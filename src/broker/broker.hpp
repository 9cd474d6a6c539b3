// The broker's protocol core: intake and site table, relay, PONG answers, the
// offline sweep and the statistics line. It makes no system call: the run loop
// receives into `recv_buffer()`, reads the clocks and hands both down; sends go
// through a `Sender`.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/auth.hpp"
#include "proto/messages.hpp"
#include "proto/replay.hpp"
#include "proto/wire.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::broker {

// Where the core's datagrams go: the listen socket in the process, a recorder
// in tests.
class Sender {
 public:
  virtual ~Sender() = default;
  // 0 or the errno of the failed send.
  virtual int send_to(std::span<const uint8_t> data, const util::SockAddr& to) = 0;
  // The same send to an address already in the system's form; the relay's
  // copies go this way. A recorder may keep the default.
  virtual int send_to_ready(std::span<const uint8_t> data, const util::SendAddr& to) {
    return send_to(data, to.addr);
  }
};

struct Config {
  uint32_t dup = 1;          // copies per destination, 1..5
  uint64_t stats_secs = 60;  // statistics period; 0 = off
  bool verbose = false;      // one line per relayed DATA packet
};

// The broker's record of one site.
struct SiteState {
  std::optional<util::Instant> last_seen;  // last packet the window accepted
  proto::Replay replay;
  std::optional<util::SockAddr> addr;  // source of the last Fresh packet; never cleared
  util::SendAddr dest;                 // `addr` ready for the relay's sends
  uint64_t in_pkts = 0;                // DATA received this period
  uint64_t in_bytes = 0;               // their whole datagram lengths
  uint64_t out_pkts = 0;               // copies relayed to the site this period
  bool online = false;
};

class Broker {
 public:
  static constexpr std::size_t kSites = 256;
  static constexpr uint64_t kOfflineSecs = 10;
  static constexpr unsigned kMaxRecvErrorsInRow = 64;
  // Receive buffers, each large enough for any datagram, so that the run loop
  // can take several datagrams from the socket in one call. Each is relayed
  // from the buffer it was received into.
  static constexpr std::size_t kRecvSlots = proto::kRecvSlots;
  static constexpr std::size_t kSlotStride = proto::kRecvSlotStride;

  // `wall` seeds the PONG sequence counter (1 when the clock reads 0);
  // `start` opens the first statistics period.
  Broker(const proto::Auth& auth, Config config, Sender& sender, util::Log& log,
         util::Instant start, uint64_t wall);

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Every datagram is received into one of these and relayed from there.
  std::span<uint8_t> recv_buffer(std::size_t slot = 0) {
    return {bufs_.data() + slot * kSlotStride, proto::kRecvBufLen};
  }

  // Starts one drain of the listen socket.
  void begin_drain() { recv_errors_in_row_ = 0; }

  // The n bytes at the start of `recv_buffer(slot)` arrived from `src`.
  void on_datagram(std::size_t n, const util::SockAddr& src, util::Instant now, uint64_t wall,
                   std::size_t slot = 0);

  // A failed receive. False when the drain must end: would-block, or more than
  // 64 errors in a row.
  bool on_recv_error(int err, util::Instant now);

  // After each drain: the offline sweep, then the statistics check.
  void after_drain(util::Instant now);

  // Read access for the tests and the run loop.
  const SiteState& site(uint8_t s) const { return sites_[s]; }
  std::span<const uint8_t> online() const { return {online_.data(), online_count_}; }
  uint64_t bad_auth() const { return bad_auth_; }
  uint64_t replay_drops() const { return replay_; }
  uint64_t send_errors() const { return send_err_; }
  uint64_t seq() const { return seq_; }
  // Moves whenever the set of online sites changes; the loop then rebuilds
  // the service manager's status text.
  uint64_t online_changes() const { return online_changes_; }

 private:
  using Packet = std::span<const uint8_t>;
  void reject(Packet packet, const util::SockAddr& src, util::Instant now);
  void relay(uint8_t s, const proto::PacketHeader& h, Packet packet, util::Instant now);
  void answer_ping(uint8_t s, const proto::Ping& ping, const util::SockAddr& src,
                   util::Instant now);
  void sweep(util::Instant now);
  void statistics(util::Instant now);

  proto::Auth auth_;
  Config config_;
  Sender* sender_;
  util::Log* log_;

  std::array<SiteState, kSites> sites_{};
  std::array<uint8_t, proto::kMaxOnline> online_{};
  std::size_t online_count_ = 0;

  uint64_t seq_;
  std::vector<uint8_t> bufs_;  // kRecvSlots receive buffers
  std::vector<uint8_t> pong_buf_;

  uint64_t bad_auth_ = 0;
  uint64_t replay_ = 0;
  uint64_t send_err_ = 0;
  util::LogLimiter io_report_;
  util::LogLimiter reject_report_;
  util::Instant last_stats_;
  unsigned recv_errors_in_row_ = 0;
  uint64_t online_changes_ = 0;
};

}  // namespace nimbulink::broker
