// What the kernel dropped on the edge's sockets before they were read: a
// limited WARNING per socket whose lines add up to the kernel's count, and
// the last figure for the status text while drops go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edge/capture.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace nimbulink::edge {

class KernelDrops {
 public:
  KernelDrops(const CapturePorts& ports, util::Log& log);

  // `n` more on the socket of capture port `port`, or on the tunnel socket.
  void on_capture(uint16_t port, uint64_t n, util::Instant now);
  void on_tunnel(uint64_t n, util::Instant now);
  // Lines a socket's limit held back go out once its 5 s have passed; the
  // first of them is due at `lines_due`.
  void report_waiting(util::Instant now);
  std::optional<util::Instant> lines_due() const;

  // When the tunnel socket last dropped.
  const std::optional<util::Instant>& tunnel_last_drop() const { return tunnel_.last_drop(); }
  // "; kernel dropped ..." while drops go on (within 10 s of the last), else
  // empty.
  std::string status(util::Instant now) const;

 private:
  void report(util::DropReport& report, std::optional<uint16_t> port, util::Instant now);
  bool flush(util::DropReport& report, std::optional<uint16_t> port, util::Instant now);

  const CapturePorts* ports_;
  util::Log* log_;
  std::vector<util::DropReport> capture_;  // per capture port, as CapturePorts orders them
  util::DropReport tunnel_;
  bool waiting_ = false;
  // The last WARNING's figure for the status text (no port: the tunnel's).
  struct Figure {
    std::optional<uint16_t> port;
    uint64_t count = 0;
    util::Instant last_drop;
  };
  std::optional<Figure> figure_;
};

}  // namespace nimbulink::edge
