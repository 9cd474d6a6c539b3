// The edge process: start-up and the poll loop around the core.
#include "edge/loop/run.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/edge.hpp"
#include "edge/loop/options.hpp"
#include "edge/loop/ready.hpp"
#include "edge/loop/resolve.hpp"
#include "util/log.hpp"
#include "util/sys/clock.hpp"
#include "util/sys/notify.hpp"
#include "util/sys/poller.hpp"
#include "util/sys/socket.hpp"
#include "util/sys/stderr.hpp"
#include "util/sys/stop.hpp"

namespace nimbulink::edge {

using util::cat;
using util::die;

namespace {

constexpr uint32_t kCaptureBuffer = 1 << 20;
constexpr uint32_t kInjectBuffer = 4 << 20;
constexpr uint32_t kTunnelBuffer = 4 << 20;
constexpr std::size_t kMaxEvents = 1024;
// Poller token of the tunnel socket, above every capture token.
constexpr uint64_t kTunnelToken = uint64_t{1} << 30;

// The sockets behind `Io`: the tunnel socket (replaced on lookups), the
// inject socket, and the lookup in flight, if any.
class SystemIo final : public Io {
 public:
  SystemIo(util::Poller& poller, util::Fd inject, const Config& cfg)
      : poller_(poller),
        inject_(std::move(inject)),
        broker_(cfg.broker),
        prefer_ipv6_(cfg.prefer_ipv6) {}

  int send_tunnel(std::span<const uint8_t> packet, const util::SockAddr& to) override {
    return util::send_to(tunnel_.get(), packet, to);
  }
  int send_tunnel_ready(std::span<const uint8_t> packet, const util::SendAddr& to) override {
    return util::send_to(tunnel_.get(), packet, to);
  }
  int send_inject(std::span<const uint8_t> datagram, const util::SockAddr& to) override {
    return util::send_to(inject_.get(), datagram, to);
  }
  int set_tunnel_ttl(int ttl) override { return util::set_ttl(tunnel_.get(), ttl); }

  Opened open_tunnel(const util::SockAddr& broker) override {
    util::SocketResult s =
        util::udp_socket(broker.any_of_family(), false, false, kTunnelBuffer, true);
    if (s.error != 0) return {s.error, std::nullopt};
    if (tunnel_) {
      poller_.remove(tunnel_.get());
      tunnel_ = util::Fd();
    }
    if (int err = poller_.add(s.fd.get(), kTunnelToken)) {
      die(cat("cannot register tunnel socket: ", util::err_text(err)));
    }
    tunnel_ = std::move(s.fd);
    return {0, util::get_ttl(tunnel_.get())};
  }

  bool start_lookup() override {
    if (lookup_) return false;
    lookup_.emplace(resolve(broker_, prefer_ipv6_));
    return true;
  }

  int tunnel_fd() const { return tunnel_.get(); }
  std::optional<Lookup>& lookup() { return lookup_; }

 private:
  util::Poller& poller_;
  util::Fd inject_;
  util::Fd tunnel_;
  std::string broker_;
  bool prefer_ipv6_;
  std::optional<Lookup> lookup_;
};

struct Capture {
  util::Fd sock;
  uint16_t port;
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

std::vector<Capture> open_captures(const Config& cfg, util::Poller& poller, util::Log& log) {
  std::vector<Capture> captures;
  std::vector<std::string> failures;
  for (uint32_t port = cfg.capture.lo; port <= cfg.capture.hi; ++port) {
    auto p = static_cast<uint16_t>(port);
    util::SocketResult s =
        util::udp_socket(util::SockAddr::v4(cfg.bind, p), true, true, kCaptureBuffer, false);
    if (s.error != 0) {
      failures.push_back(cat(p, " (", util::err_text(s.error), ")"));
      continue;
    }
    if (int err = poller.add(s.fd.get(), captures.size())) {
      die(cat("cannot register capture socket: ", util::err_text(err)));
    }
    captures.push_back({std::move(s.fd), p});
  }
  if (!failures.empty()) {
    log.stamp(util::wall_ns());
    std::string list;
    for (const auto& f : failures) list += cat(list.empty() ? "" : ", ", f);
    log.line(cat(" WARNING: could not bind ", failures.size(), " capture port(s): ", list),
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
  Receivers() : capture(capture_bufs.parts(proto::capture_room)), tunnel(tunnel_bufs.all()) {}

  util::RecvBuffers capture_bufs{proto::kRecvSlots, proto::kRecvBufLen, proto::kRecvSlotStride};
  util::RecvBuffers tunnel_bufs{proto::kRecvSlots, proto::kRecvBufLen, proto::kRecvSlotStride};
  util::BatchReceiver capture;
  util::BatchReceiver tunnel;
};

// True when the drain was cut short (by the batch or the error limit) and
// datagrams may be left.
bool drain_capture(Edge& edge, Receivers& rx, int fd, uint32_t token) {
  uint32_t errors = 0;
  const bool cut = util::drain(
      rx.capture, fd, kMaxBatchesPerDrain,
      [&](std::size_t i) {
        edge.on_captured(token, rx.capture_bufs[i], rx.capture.length(i), rx.capture.source(i),
                         util::mono_now());
      },
      [&](int err) {
        if (worth_reporting(err)) edge.report_capture_error(token, err, util::mono_now());
        return ++errors <= kMaxDrainErrors;
      });
  return cut || errors > kMaxDrainErrors;
}

// True when the drain was cut short and datagrams may be left.
bool drain_tunnel(Edge& edge, Receivers& rx, int fd) {
  uint32_t errors = 0;
  const bool cut = util::drain(
      rx.tunnel, fd, kMaxBatchesPerDrain,
      [&](std::size_t i) {
        edge.on_tunnel_datagram(rx.tunnel.datagram(i), rx.tunnel.source(i), util::mono_now(),
                                util::wall_ns());
      },
      [&](int) { return ++errors <= kMaxDrainErrors; });
  return cut || errors > kMaxDrainErrors;
}

// A lookup that ended hands its result to the edge; one whose thread died
// leaves nothing, and the edge's next check starts another.
void poll_lookup(Edge& edge, SystemIo& io) {
  if (!io.lookup()) return;
  LookupResult result;
  switch (io.lookup()->poll(result)) {
    case Lookup::Status::Pending:
      return;
    case Lookup::Status::Ready:
      io.lookup().reset();
      edge.on_lookup_result(result, util::mono_now());
      return;
    case Lookup::Status::Gone:
      io.lookup().reset();
      return;
  }
}

// The service manager's status text, built only when the edge reports a
// change or its waiting time moves on.
void report_status(util::StatusNotes& notes, const Edge& edge) {
  if (!notes.enabled()) return;
  const util::Instant now = util::mono_now();
  notes.update(edge.status_changes(), now, [&] {
    return util::StatusNotes::Status{edge.status_text(now), edge.status_refresh(now)};
  });
}

// How long the poller may wait: as the schedule says (ready.hpp), and no
// longer than until a held-back status note is due.
int poll_wait_ms(const Edge& edge, SystemIo& io, bool tunnel_backlog, const ReadySet& ready,
                 const util::StatusNotes& status) {
  const util::Instant now = util::mono_now();
  const int timeout =
      wait_ms(now, edge.next_tick(), io.lookup().has_value(), tunnel_backlog, ready.has_deferred());
  const std::optional<util::Instant> at = status.wake();
  return at ? std::min(timeout, util::ceil_ms(*at - now)) : timeout;
}

}  // namespace

void run(util::Args args) {
  Options opts = util::or_die(parse_options(args));
  const Config& cfg = opts.config;
  util::StderrSink sink;
  util::Log log(sink, util::wall_ns());

  raise_open_file_limit(cfg.capture);
  util::Poller poller;
  if (int err = util::Poller::create(poller)) die(util::err_text(err));
  std::vector<Capture> captures = open_captures(cfg, poller, log);

  util::SocketResult inject = util::udp_socket(cfg.inject_bind, false, true, kInjectBuffer, false);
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

  const auto rx = std::make_unique<Receivers>();
  std::vector<epoll_event> events(kMaxEvents);
  ReadySet ready(captures.size());
  util::Notifier notifier = util::Notifier::from_env();
  util::StatusNotes status(notifier, notifier.enabled());
  report_status(status, edge);

  bool tunnel_backlog = false;
  while (!util::stop_requested()) {
    int n = poller.wait(events, poll_wait_ms(edge, io, tunnel_backlog, ready, status));
    log.stamp(util::wall_ns());
    if (n < 0) {
      if (-n != EINTR) log.line(cat(" poll: ", util::err_text(-n)), util::Priority::Warning);
      n = 0;
    }
    ready.start_round();
    bool tunnel_ready = tunnel_backlog;
    for (int i = 0; i < n; ++i) {
      uint64_t token = util::Poller::token(events[i]);
      if (token == kTunnelToken) {
        tunnel_ready = true;
      } else {
        ready.add(static_cast<uint32_t>(token));
      }
    }
    serve_round(
        ready,
        [&](uint32_t token) { return drain_capture(edge, *rx, captures[token].sock.get(), token); },
        [&] { return util::mono_now() >= edge.next_tick(); });
    tunnel_backlog = tunnel_ready && edge.has_tunnel() && drain_tunnel(edge, *rx, io.tunnel_fd());
    poll_lookup(edge, io);
    const uint64_t wall = util::wall_ns();
    log.stamp(wall);
    edge.on_timers(util::mono_now(), wall);
    report_status(status, edge);
  }
  util::exit_stopped();
}

}  // namespace nimbulink::edge
