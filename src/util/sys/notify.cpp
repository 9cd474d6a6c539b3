/*
 * Sends each note as a datagram of its own on an unconnected Unix socket. `to` opens the socket
 * only for a name it accepts and keeps that name; `notify` rebuilds the address from it for each
 * note.
 */
#include "util/sys/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nimbulink::util {

Notifier Notifier::from_env() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name == nullptr ? Notifier() : to(name);
}

Notifier Notifier::to(std::string_view name) {
  Notifier n;
  // Only absolute paths and abstract names are addresses of a manager.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return n;
  // Leaves a byte for the NUL that ends a path; the unchecked memcpy in `notify` relies on this
  // limit.
  if (name.size() > sizeof(sockaddr_un::sun_path) - 1) return n;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return n;
  n.fd_ = Fd(fd);
  n.name_ = std::string(name);
  return n;
}

int Notifier::notify(std::string_view state) {
  // The same 0 as for a sent note, so a disabled notifier gives its caller nothing to retry.
  if (!fd_) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  // An abstract name starts with a NUL byte and is not terminated.
  if (name_[0] == '@') addr.sun_path[0] = '\0';
  // "@ab" counts 3 name bytes, "/ab" counts 4 with its NUL.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                         (name_[0] == '@' ? 0 : 1));
  for (;;) {
    if (::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), len) >= 0) {
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

}  // namespace nimbulink::util
