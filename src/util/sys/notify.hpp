// Readiness and status notes to the service manager: one datagram per note to
// the socket named by $NOTIFY_SOCKET (a path, or "@name" for an abstract
// socket). Without that variable nothing is sent, so a process started by
// hand behaves exactly as before.
#pragma once

#include <string>
#include <string_view>

#include "util/status_notes.hpp"
#include "util/sys/socket.hpp"

namespace nimbulink::util {

class Notifier final : public NoteSender {
 public:
  // Takes the socket name from the environment; an empty, unusable or too
  // long name disables the notifier.
  static Notifier from_env();
  // For tests: notes go to `name`, in the same notation.
  static Notifier to(std::string_view name);

  bool enabled() const { return static_cast<bool>(fd_); }

  // Never waits: a manager that does not read its socket must not hold up
  // the service, so a note that cannot go at once fails with EAGAIN.
  int notify(std::string_view state) override;

 private:
  Fd fd_;
  std::string name_;
};

}  // namespace nimbulink::util
