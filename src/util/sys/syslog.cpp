/*
 * Sends each log line as one datagram over a Unix socket that is opened on first use and kept, and
 * returns false rather than wait.
 */
#include "util/sys/syslog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace nimbulink::util {
namespace {

// The low three bits stay free for the priority: 3 << 3 is 24, so a priority of 4 gives 28.
constexpr int kFacilityDaemon = 3 << 3;

}  // namespace

SyslogTarget::SyslogTarget(std::string ident, std::string path)
    : ident_(std::move(ident)), path_(std::move(path)) {}

bool SyslogTarget::send(std::string_view line, Priority priority) {
  sockaddr_un to{};
  // Refusing a path of full length keeps a terminating zero in sun_path.
  if (path_.size() >= sizeof to.sun_path) return false;
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, path_.data(), path_.size());
  if (!fd_) fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) return false;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string datagram = cat("<", kFacilityDaemon + static_cast<int>(priority), ">", ident_, "[",
                             static_cast<int>(::getpid()), "]: ");
  datagram.append(line);
  // Addressed anew each time, so that a restarted daemon gets the next line.
  const ssize_t n =
      ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n == static_cast<ssize_t>(datagram.size());
}

}  // namespace nimbulink::util
