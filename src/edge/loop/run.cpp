// The edge process: start-up and the poll loop around the core.
#include "edge/loop/run.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "edge/edge.hpp"
#include "edge/loop/options.hpp"
#include "edge/loop/port_failures.hpp"
#include "edge/loop/ready.hpp"
#include "edge/loop/resolve.hpp"
#include "edge/loop/system_io.hpp"
#include "util/log.hpp"
#include "util/sys/clock.hpp"
#include "util/sys/loop.hpp"
#include "util/sys/notify.hpp"
#include "util/sys/poller.hpp"
#include "util/sys/secret.hpp"
#include "util/sys/socket.hpp"
#include "util/sys/stderr.hpp"
#include "util/sys/stop.hpp"

namespace nimbulink::edge {

using util::cat;
using util::die;

namespace {

constexpr uint32_t kCaptureBuffer = 1 << 20;
constexpr uint32_t kInjectBuffer = 4 << 20;
constexpr std::size_t kMaxEvents = 1024;

struct Capture {
  util::Fd sock;
  uint16_t port;
  uint32_t drops_seen = 0;        // the kernel's drop count as last seen
  bool read_since_check = false;  // drained since the count was last read
};

// Room for one descriptor per capture port plus the few others.
void raise_open_file_limit(const util::Range& capture) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t need = capture.count() + 256;
  if (lim.rlim_cur >= need) return;
  lim.rlim_cur = lim.rlim_max < need ? lim.rlim_max : need;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Descriptors held while the capture sockets are opened and let go after,
// so that a range beyond the open-file limit runs short of capture ports, not
// of the sockets the edge cannot run without: the inject socket, the tunnel
// (two while a new one replaces the old), the notify socket, and the sockets
// and files of the lookups.
constexpr int kKeptBack = 16;

std::vector<util::Fd> keep_back_descriptors() {
  std::vector<util::Fd> held;
  for (int i = 0; i < kKeptBack; ++i) {
    util::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    held.push_back(std::move(fd));
  }
  return held;
}

std::vector<Capture> open_captures(const Config& cfg, util::Poller& poller, util::Log& log) {
  std::vector<Capture> captures;
  std::vector<PortFailure> failures;
  std::vector<util::Fd> kept_back = keep_back_descriptors();
  for (uint32_t port = cfg.capture.lo; port <= cfg.capture.hi; ++port) {
    auto p = static_cast<uint16_t>(port);
    util::SocketResult s =
        util::udp_socket(util::SockAddr::v4(cfg.bind, p),
                         {.reuse = true, .broadcast = true, .buffer = kCaptureBuffer});
    if (s.error == 0) s.error = poller.add(s.fd.get(), captures.size());
    if (s.error != 0) {
      failures.push_back({p, s.error});
      continue;
    }
    captures.push_back({std::move(s.fd), p});
  }
  kept_back.clear();
  if (!failures.empty()) {
    log.stamp(util::wall_ns());
    log.line(cat(" WARNING: could not bind ", failures.size(),
                 " capture port(s): ", failure_list(failures)),
             util::Priority::Warning);
  }
  if (captures.empty()) die("no capture port could be bound");
  return captures;
}

// The loop's receive buffers, one per datagram of a batch, each large enough
// for any datagram. Captured datagrams are received behind their buffer's
// header room, so that the edge seals them in place; tunnel datagrams fill
// theirs.
struct Receivers {
  util::RecvBatch capture{proto::kRecvBufLen, proto::capture_room};
  util::RecvBatch tunnel{proto::kRecvBufLen};
};

// One drain of a capture socket; cut when the batch or the error limit ended
// it and datagrams may be left.
util::Drained drain_capture(Edge& edge, util::RecvBatch& b, Capture& c, util::Instant now) {
  c.read_since_check = true;
  uint32_t errors = 0;
  const util::BatchReceiver& rx = b.rx;
  util::Drained d = util::drain(
      b.rx, c.sock.get(), kMaxBatchesPerDrain,
      [&](std::size_t i) {
        if (rx.truncated(i)) return edge.on_oversized(c.port, rx.full_length(i), now);
        edge.on_captured(c.port, b.bufs[i], rx.length(i), rx.source(i), now);
      },
      [&](int err) {
        if (worth_reporting(err)) edge.report_capture_error(c.port, err, now);
        return ++errors <= kMaxDrainErrors;
      });
  if (rx.drops()) edge.on_capture_drops(c.port, util::drops_since(c.drops_seen, *rx.drops()), now);
  d.cut = d.cut || errors > kMaxDrainErrors;
  return d;
}

// True when the drain of the tunnel socket was cut short and datagrams may be
// left.
bool drain_tunnel(Edge& edge, util::RecvBatch& b, SystemIo& io, util::Instant now, uint64_t wall) {
  io.tunnel_read_since_check() = true;
  uint32_t errors = 0;
  const util::BatchReceiver& rx = b.rx;
  const util::Drained d = util::drain(
      b.rx, io.tunnel_fd(), kMaxBatchesPerDrain,
      [&](std::size_t i) { edge.on_tunnel_datagram(rx.datagram(i), rx.source(i), now, wall); },
      [&](int) { return ++errors <= kMaxDrainErrors; });
  if (rx.drops()) edge.on_tunnel_drops(util::drops_since(io.tunnel_drops_seen(), *rx.drops()), now);
  return d.cut || errors > kMaxDrainErrors;
}

// What the kernel drops after a socket's last datagram comes with no datagram
// to carry the count: once per tick, the count of each socket drained since
// its last check is read, so that a socket gone quiet reports its drops too.
// Only those sockets: a capture range of 1,000 quiet ports costs nothing.
void report_quiet_drops(Edge& edge, std::vector<Capture>& captures, SystemIo& io,
                        util::Instant now) {
  for (Capture& c : captures) {
    if (!std::exchange(c.read_since_check, false)) continue;
    if (const std::optional<uint32_t> n = util::kernel_drops(c.sock.get())) {
      edge.on_capture_drops(c.port, util::drops_since(c.drops_seen, *n), now);
    }
  }
  if (!std::exchange(io.tunnel_read_since_check(), false)) return;
  if (const std::optional<uint32_t> n = util::kernel_drops(io.tunnel_fd())) {
    edge.on_tunnel_drops(util::drops_since(io.tunnel_drops_seen(), *n), now);
  }
}

// A lookup that ended hands its result to the edge; one whose thread died
// leaves nothing, and the edge's next check starts another.
void poll_lookup(Edge& edge, SystemIo& io, util::Instant now) {
  if (!io.lookup()) return;
  LookupResult result;
  switch (io.lookup()->poll(result)) {
    case Lookup::Status::Pending:
      return;
    case Lookup::Status::Ready:
      io.lookup().reset();
      edge.on_lookup_result(result, now);
      return;
    case Lookup::Status::Gone:
      io.lookup().reset();
      return;
  }
}

// The service manager's status text, built at most every 250 ms.
void report_status(util::StatusNotes& notes, const Edge& edge, util::Instant now) {
  notes.update(now, [&] { return edge.status_text(now); });
}

// How long the poller may wait: as the schedule says (ready.hpp), and no
// longer than until a held-back status note is due.
int poll_wait_ms(const Edge& edge, SystemIo& io, bool tunnel_backlog, const ReadySet& ready,
                 const util::StatusNotes& status, util::Instant now) {
  return status.wait_ms(
      wait_ms(now, edge.next_wake(), io.lookup().has_value(), tunnel_backlog, ready.has_deferred()),
      [&] { return now; });
}

}  // namespace

void run(util::Args args) {
  Options opts = util::or_die(parse_options(args));
  args.erase_value("key");
  opts.config.ping_epoch = util::random_below_2_62();
  const Config& cfg = opts.config;
  util::StderrSink sink;
  util::Log log(sink, util::wall_ns());
  if (std::optional<std::string> w = util::key_file_warning(args)) {
    log.line(*w, util::Priority::Warning);
  }

  raise_open_file_limit(cfg.capture);
  util::Poller poller;
  if (int err = util::Poller::create(poller)) die(util::err_text(err));
  std::vector<Capture> captures = open_captures(cfg, poller, log);

  util::SocketResult inject =
      util::udp_socket(cfg.inject_bind, {.broadcast = true, .buffer = kInjectBuffer});
  if (inject.error != 0) {
    die(cat("inject socket ", cfg.inject_bind, ": ", util::err_text(inject.error)));
  }

  // From the start line on, a stop ends the loop with status 0; before the
  // core starts its first lookup thread, which must not take the signals.
  poller.set_wait_mask(util::catch_stop_signals());
  log.stamp(util::wall_ns());
  log.line(cat(" edge site ", cfg.site, ": capturing ", captures.size(), "/", cfg.capture.count(),
               " ports ", cfg.capture.to_string(), " on ", util::to_string(cfg.bind),
               ", injecting ", cfg.inject.to_string(), " -> ", util::to_string(cfg.bcast),
               ", broker ", cfg.broker, ", mode=", mode_name(cfg.mode), ", dup=", cfg.dup));

  SystemIo io(poller, std::move(inject.fd), cfg);
  std::vector<uint16_t> ports;
  for (const Capture& c : captures) ports.push_back(c.port);
  Edge edge(opts.config, opts.auth, std::move(ports), io, log, util::mono_now(), util::wall_ns());
  // The core keeps its own copy of the key schedule: none stays behind here.
  static_assert(std::is_trivially_copyable_v<proto::Auth>);
  explicit_bzero(&opts.auth, sizeof opts.auth);

  const auto rx = std::make_unique<Receivers>();
  std::vector<epoll_event> events(kMaxEvents);
  ReadySet ready(captures.size());
  util::Notifier notifier = util::Notifier::from_env();
  util::StatusNotes status(notifier, notifier.enabled());
  report_status(status, edge, util::mono_now());

  bool tunnel_backlog = false;
  util::Instant next_drop_check = util::mono_now();
  util::serve_until_stopped(
      poller, events, log,
      [&](util::Instant now) { return poll_wait_ms(edge, io, tunnel_backlog, ready, status, now); },
      [&](std::span<const epoll_event> ready_events, util::Instant now, uint64_t wall) {
        ready.start_round();
        bool tunnel_ready = tunnel_backlog;
        for (const epoll_event& e : ready_events) {
          const uint64_t token = util::Poller::token(e);
          if (token == kTunnelToken) {
            tunnel_ready = true;
          } else {
            ready.add(static_cast<uint32_t>(token));
          }
        }
        // The round ends once it has read its share of batches, so that the
        // timers run on time under a flood; the rest comes next round.
        std::size_t batches = 0;
        serve_round(
            ready,
            [&](uint32_t token) {
              const util::Drained d = drain_capture(edge, rx->capture, captures[token], now);
              batches += d.batches;
              return d.cut;
            },
            [&] { return batches >= kMaxBatchesPerRound; });
        tunnel_backlog =
            tunnel_ready && edge.has_tunnel() && drain_tunnel(edge, rx->tunnel, io, now, wall);
        poll_lookup(edge, io, now);
        if (now >= next_drop_check) {
          report_quiet_drops(edge, captures, io, now);
          next_drop_check = now + cfg.ping_every;
        }
        edge.on_timers(now, wall);
        report_status(status, edge, now);
      });
}

}  // namespace nimbulink::edge
