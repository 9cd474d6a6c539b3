#include "util/sys/poller.hpp"

#include <cerrno>
#include <climits>

namespace nimbulink::util {

int Poller::create(Poller& out) {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return errno;
  out.fd_ = Fd(fd);
  return 0;
}

int Poller::add(int fd, uint64_t token) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = token;
  return epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int Poller::remove(int fd) {
  epoll_event ev{};  // ignored, but old kernels want a pointer
  return epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, &ev) == 0 ? 0 : errno;
}

int Poller::wait(std::span<epoll_event> events, int timeout_ms) {
  if (events.empty()) return -EINVAL;
  int max = events.size() > INT_MAX ? INT_MAX : static_cast<int>(events.size());
  int n =
      epoll_pwait(fd_.get(), events.data(), max, timeout_ms, wait_mask_ ? &*wait_mask_ : nullptr);
  return n < 0 ? -errno : n;
}

}  // namespace nimbulink::util
