// The readiness poller: epoll, edge-triggered, readability only, with tokens.
#pragma once

#include <sys/epoll.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/sys/socket.hpp"

namespace nimbulink::util {

// Registering sockets with the poller: what their owners need of it; a
// stand-in that can fail in tests.
class Registry {
 public:
  virtual ~Registry() = default;
  // Registers `fd` for edge-triggered readability under `token`; 0 or errno.
  virtual int add(int fd, uint64_t token) = 0;
  virtual int remove(int fd) = 0;
};

class Poller final : public Registry {
 public:
  // A close-on-exec epoll instance, or the errno.
  static int create(Poller& out);

  int add(int fd, uint64_t token) override;
  int remove(int fd) override;

  // Waits up to `timeout_ms` (rounded by the caller); fills `events` and returns
  // the number delivered, or -errno.
  int wait(std::span<epoll_event> events, int timeout_ms);

  // The signal mask in force while waiting, from now on (epoll_pwait).
  void set_wait_mask(const sigset_t& mask) { wait_mask_ = mask; }

  static uint64_t token(const epoll_event& e) { return e.data.u64; }

 private:
  Fd fd_;
  std::optional<sigset_t> wait_mask_;
};

}  // namespace nimbulink::util
