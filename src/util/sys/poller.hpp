// The readiness poller: epoll, edge-triggered, readability only, with tokens.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <span>
#include <vector>

#include "util/sys/socket.hpp"

namespace nimbulink::util {

class Poller {
 public:
  // A close-on-exec epoll instance, or the errno.
  static int create(Poller& out);

  // Registers `fd` for edge-triggered readability under `token`; 0 or errno.
  int add(int fd, uint64_t token);
  int remove(int fd);

  // Waits up to `timeout_ms` (rounded by the caller); fills `events` and returns
  // the number delivered, or -errno.
  int wait(std::span<epoll_event> events, int timeout_ms);

  static uint64_t token(const epoll_event& e) { return e.data.u64; }

 private:
  Fd fd_;
};

}  // namespace nimbulink::util
