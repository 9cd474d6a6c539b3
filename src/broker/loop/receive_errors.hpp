// How a drain of the listen socket takes its receive errors. Kept apart from
// the socket so that the policy can be driven without one.
#pragma once

#include <cerrno>

namespace nimbulink::broker {

// A drain ends at would-block, or after more than kMaxInRow errors in a row (a
// datagram breaks the run): a socket that keeps failing must not hold up the
// sweep and the statistics. Interruptions, and ECONNREFUSED (the ICMP answer
// to an earlier send), are no news; the other errors are reported.
class ReceiveErrors {
 public:
  static constexpr unsigned kMaxInRow = 64;

  struct Verdict {
    bool go_on = false;
    bool report = false;
  };

  // A new drain, or a datagram.
  void reset() { in_row_ = 0; }
  Verdict on_error(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return {};
    if (++in_row_ > kMaxInRow) return {};
    return {true, err != EINTR && err != ECONNREFUSED};
  }

 private:
  unsigned in_row_ = 0;
};

}  // namespace nimbulink::broker
