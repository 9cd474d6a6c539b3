#include "broker/loop/run.hpp"

#include <string.h>
#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker/broker.hpp"
#include "broker/loop/options.hpp"
#include "broker/loop/receive_errors.hpp"
#include "proto/auth.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/sys/clock.hpp"
#include "util/sys/loop.hpp"
#include "util/sys/notify.hpp"
#include "util/sys/poller.hpp"
#include "util/sys/secret.hpp"
#include "util/sys/socket.hpp"
#include "util/sys/stderr.hpp"
#include "util/sys/stop.hpp"

namespace nimbulink::broker {
namespace {

using util::cat;

constexpr uint32_t kSocketBuffer = 8 * 1024 * 1024;
constexpr std::size_t kPollEvents = 64;
constexpr uint64_t kListenToken = 0;
// 4096 datagrams; more than the receive errors in a row that end a drain.
constexpr std::size_t kMaxBatchesPerDrain = 256;

util::SocketResult open_listen(const util::SockAddr& addr) {
  return util::udp_socket(addr, {.buffer = kSocketBuffer, .expedite = true});
}

// The listen socket; an IPv6 address that cannot be bound falls back to
// 0.0.0.0 with the same port.
util::Fd bind_listen(const util::SockAddr& listen, util::Log& log) {
  util::SocketResult sock = open_listen(listen);
  if (!sock.error) return std::move(sock.fd);
  if (!listen.is_v6()) util::die(cat("bind ", listen, ": ", util::err_text(sock.error)));

  const util::SockAddr fallback = util::SockAddr::v4({0, 0, 0, 0}, listen.port);
  log.line(cat(" IPv6 bind failed (", util::err_text(sock.error), "), falling back to ", fallback),
           util::Priority::Warning);
  sock = open_listen(fallback);
  if (sock.error) util::die(cat("bind ", fallback, ": ", util::err_text(sock.error)));
  return std::move(sock.fd);
}

// The receive buffers, one per datagram of a batch, each large enough for any
// datagram; each is relayed from the buffer it was received into.
struct Receiver {
  util::RecvBatch batch{proto::kRecvBufLen};
  ReceiveErrors errors;
  uint32_t drops_seen = 0;        // the kernel's drop count as last seen
  bool read_since_check = false;  // drained since the count was last read
  util::Instant next_check;       // when it is read next at the earliest
};

// Receives until the socket would block (a short batch says so too) or the
// errors end the drain. A flood is cut after kMaxBatchesPerDrain batches so
// that the offline sweep and the statistics still run; true means datagrams
// may be left, and the next wait must not sleep. The datagrams of a batch are
// handed over in their order, with the wake-up's clock readings; an error
// behind some datagrams of a batch is reported by the next call.
bool drain(Receiver& r, int fd, Broker& core, util::Instant now, uint64_t wall) {
  r.errors.reset();
  r.read_since_check = true;
  const util::BatchReceiver& rx = r.batch.rx;
  const util::Drained d = util::drain(
      r.batch.rx, fd, kMaxBatchesPerDrain,
      [&](std::size_t i) {
        r.errors.reset();
        core.on_datagram(rx.datagram(i), rx.source(i), now, wall);
      },
      [&](int err) {
        const ReceiveErrors::Verdict v = r.errors.on_error(err);
        if (v.report) core.report_recv_error(err, now);
        return v.go_on;
      });
  if (rx.drops()) core.on_drops(util::drops_since(r.drops_seen, *rx.drops()), now);
  return d.cut;
}

// What the kernel drops after the socket's last datagram comes with no
// datagram to carry the count: once a second, the count is read if the
// socket was drained since it was last read.
void report_quiet_drops(Receiver& r, int fd, Broker& core, util::Instant now) {
  if (now < r.next_check || !std::exchange(r.read_since_check, false)) return;
  r.next_check = now + std::chrono::seconds(1);
  if (const std::optional<uint32_t> n = util::kernel_drops(fd)) {
    core.on_drops(util::drops_since(r.drops_seen, *n), now);
  }
}

// The service manager's status text: which sites are online, and what the
// kernel drops while it drops.
std::string status_text(const Broker& core, util::Instant now) {
  const std::span<const uint8_t> online = core.online();
  std::string text = "no site online";
  if (!online.empty()) {
    text = cat(online.size(), online.size() == 1 ? " site" : " sites", " online:");
    for (const uint8_t s : online) util::append(text, cat(" ", s));
  }
  if (const std::optional<uint64_t> drops = core.shown_drops(now)) {
    util::append(text, cat("; kernel dropped ", *drops, " datagram(s) on the broker socket"));
  }
  return text;
}

// The status text, built at most every 250 ms.
void report_status(util::StatusNotes& notes, const Broker& core, util::Instant now) {
  notes.update(now, [&] { return status_text(core, now); });
}

// How long the poller may wait: until the core wants to run, and no longer
// than until a status note is due.
int wait_ms(const Broker& core, const util::StatusNotes& status, util::Instant now) {
  return status.wait_ms(util::ceil_ms(core.next_wake() - now), [&] { return now; });
}

}  // namespace

void run(util::Args args) {
  Options options = util::or_die(parse_options(args));
  args.erase_value("key");
  const proto::Auth& auth = options.auth;
  const Config& config = options.config;
  const util::SockAddr& listen = options.listen;

  util::StderrSink sink;
  util::Log log(sink, util::wall_ns());
  if (std::optional<std::string> w = util::key_file_warning(args)) {
    log.line(*w, util::Priority::Warning);
  }

  const util::Fd sock = bind_listen(listen, log);
  util::Poller poller;
  if (const int err = util::Poller::create(poller); err != 0) util::die(util::err_text(err));
  if (const int err = poller.add(sock.get(), kListenToken); err != 0) {
    util::die(util::err_text(err));
  }

  // From the start line on, a stop ends the loop with status 0.
  poller.set_wait_mask(util::catch_stop_signals());
  const std::optional<util::SockAddr> local = util::local_addr(sock.get());
  log.stamp(util::wall_ns());
  log.line(cat(" broker listening on ", local ? util::to_string(*local) : std::string(),
               ", dup=", config.dup));

  // The relay and PONG sends, all from the listen socket.
  util::SocketSender sender(sock);
  const auto core =
      std::make_unique<Broker>(auth, config, sender, log, util::mono_now(), util::wall_ns());
  // The core keeps its own copy of the key schedule: none stays behind here.
  static_assert(std::is_trivially_copyable_v<proto::Auth>);
  explicit_bzero(&options.auth, sizeof options.auth);
  std::array<epoll_event, kPollEvents> events{};
  const auto receiver = std::make_unique<Receiver>();

  util::Notifier notifier = util::Notifier::from_env();
  util::StatusNotes status(notifier, notifier.enabled());
  report_status(status, *core, util::mono_now());

  // The only socket is drained on every wake-up, whatever the events say.
  bool backlog = false;
  util::serve_until_stopped(
      poller, events, log,
      [&](util::Instant now) { return backlog ? 0 : wait_ms(*core, status, now); },
      [&](std::span<const epoll_event>, util::Instant now, uint64_t wall) {
        backlog = drain(*receiver, sock.get(), *core, now, wall);
        report_quiet_drops(*receiver, sock.get(), *core, now);
        core->after_drain(now);
        report_status(status, *core, now);
      });
}

}  // namespace nimbulink::broker
