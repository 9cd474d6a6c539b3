// Readiness and status notes to the service manager: one datagram per note to
// the socket named by $NOTIFY_SOCKET (a path, or "@name" for an abstract
// socket). Without that variable nothing is sent, so a process started by
// hand behaves exactly as before.
#pragma once

#include <string>
#include <string_view>

#include "util/sys/socket.hpp"

namespace nimbulink::util {

class Notifier {
 public:
  // Takes the socket name from the environment; an empty, unusable or too
  // long name disables the notifier.
  static Notifier from_env();
  // For tests: notes go to `name`, in the same notation.
  static Notifier to(std::string_view name);

  bool enabled() const { return static_cast<bool>(fd_); }

  // Sends `state`, newline-separated "KEY=value" assignments such as
  // "READY=1". 0, or the errno of a failed send; the service runs on either
  // way, as nobody may be listening.
  int notify(std::string_view state) const;

 private:
  Fd fd_;
  std::string name_;
};

}  // namespace nimbulink::util
