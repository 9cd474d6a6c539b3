// One datagram taken the way the loops take theirs, through a BatchReceiver
// of one buffer, so that the tests read sockets by the production path.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/addr.hpp"
#include "util/sys/socket.hpp"

namespace nimbulink::test {

// Its length (cut to the buffer) and source, or the errno.
struct Received {
  std::size_t n = 0;
  int error = 0;  // 0 on success
  util::SockAddr src;
};

inline Received receive_one(int fd, std::span<uint8_t> buf) {
  const std::span<uint8_t> bufs[] = {buf};
  util::BatchReceiver rx(bufs);
  const util::BatchReceiver::Result r = rx.receive(fd);
  if (r.error != 0) return {0, r.error, {}};
  return {rx.length(0), 0, rx.source(0)};
}

}  // namespace nimbulink::test
