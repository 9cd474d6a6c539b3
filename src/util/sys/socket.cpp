#include "util/sys/socket.hpp"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/ip.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace nimbulink::util {

namespace {

int set_int(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// Reads the flags first and adds to them, because F_SETFD replaces the whole set.
int add_fd_flag(int fd, int flag) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | flag) < 0) return errno;
  return 0;
}

int add_status_flag(int fd, int flag) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | flag) < 0) return errno;
  return 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

SocketResult udp_socket(const SockAddr& bind_addr, const UdpOptions& options) {
  const bool v6 = bind_addr.is_v6();
  // Created close-on-exec at once, so that no fork in between can inherit it.
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return {Fd(), errno};
  if (int e = add_fd_flag(fd.get(), FD_CLOEXEC)) return {Fd(), e};
  // Linux has no SO_NOSIGPIPE; datagram sockets do not raise SIGPIPE anyway.

  // Dual stack: IPv4 peers then arrive as IPv4-mapped addresses. Where the
  // system insists on v6-only the socket still serves IPv6.
  if (v6) set_int(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);

  if (options.reuse) {
    if (int e = set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return {Fd(), e};
    if (int e = set_int(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) return {Fd(), e};
  }
  if (options.broadcast) {
    if (int e = set_int(fd.get(), SOL_SOCKET, SO_BROADCAST, 1)) return {Fd(), e};
  }

  // Requests only: the system may cap or refuse them.
  const int size = options.buffer > INT_MAX ? INT_MAX : static_cast<int>(options.buffer);
  set_int(fd.get(), SOL_SOCKET, SO_RCVBUF, size);
  set_int(fd.get(), SOL_SOCKET, SO_SNDBUF, size);

  // DSCP EF (expedited forwarding) in the upper six bits of the TOS byte.
  if (options.expedite && !v6) set_int(fd.get(), IPPROTO_IP, IP_TOS, 0xB8);

  // The kernel's drop count comes with the receives; a system without it
  // still receives.
  set_int(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, 1);

  if (int e = add_status_flag(fd.get(), O_NONBLOCK)) return {Fd(), e};

  sockaddr_storage ss;
  socklen_t len = bind_addr.to_sockaddr(ss);
  if (len == 0) return {Fd(), EAFNOSUPPORT};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return {Fd(), errno};
  return {std::move(fd), 0};
}

bool is_local_address(const SockAddr& a) {
  SockAddr probe = a;
  probe.port = 0;
  sockaddr_storage ss;
  const socklen_t len = probe.to_sockaddr(ss);
  if (len == 0) return false;
  const Fd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0;
}

std::optional<SockAddr> local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  SockAddr a = SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  // An address that does not convert counts as no address, just like a failed getsockname.
  if (a.family == SockAddr::Family::None) return std::nullopt;
  return a;
}

// The last buffer needs no padding after it: 3 buffers of 1500 bytes at stride 2048 take 2 * 2048
// + 1500 = 5596 bytes. The test for 0 keeps `count - 1` from wrapping. The spans point into
// `storage_`, so it must not be resized afterwards.
RecvBuffers::RecvBuffers(std::size_t count, std::size_t size, std::size_t stride)
    : storage_(count == 0 ? 0 : (count - 1) * stride + size) {
  for (std::size_t i = 0; i < count; ++i) bufs_.emplace_back(storage_.data() + i * stride, size);
}

namespace {

// Room for the one control message a receive carries: the drop count.
constexpr std::size_t kControlLen = CMSG_SPACE(sizeof(uint32_t));
constexpr std::size_t kControlWords = (kControlLen + sizeof(uint64_t) - 1) / sizeof(uint64_t);

}  // namespace

BatchReceiver::BatchReceiver(std::span<const std::span<uint8_t>> buffers)
    : msgs_(buffers.size()),
      iov_(buffers.size()),
      names_(buffers.size()),
      controls_(buffers.size() * kControlWords) {
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    iov_[i] = {buffers[i].data(), buffers[i].size()};
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = &controls_[i * kControlWords];
  }
}

BatchReceiver::Result BatchReceiver::receive(int fd) {
  for (mmsghdr& m : msgs_) {
    m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    m.msg_hdr.msg_controllen = kControlLen;
  }
  for (;;) {
    // MSG_TRUNC: each length is the datagram's own, even when cut.
    int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()),
                       MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n > 0) read_drops(static_cast<std::size_t>(n) - 1);
    if (n >= 0) return {n, 0};
    if (errno != EINTR) return {0, errno};
  }
}

// The count only grows, so the batch's last datagram carries the newest; it
// comes only once the kernel has dropped something.
void BatchReceiver::read_drops(std::size_t i) {
  msghdr& h = msgs_[i].msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
    uint32_t count = 0;
    std::memcpy(&count, CMSG_DATA(c), sizeof count);
    drops_ = count;
  }
}

// Meaningful for `i` below the last batch's count, and only until the next `receive` overwrites
// the slots.
SockAddr BatchReceiver::source(std::size_t i) const {
  return SockAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&names_[i]),
                                 msgs_[i].msg_hdr.msg_namelen);
}

namespace {

int send_sys(int fd, std::span<const uint8_t> data, const sockaddr_storage& ss, socklen_t len) {
  // Length 0 marks an address with no system form; it is refused before any system call.
  if (len == 0) return EAFNOSUPPORT;
  for (;;) {
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) >= 0)
      return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int send_to(int fd, std::span<const uint8_t> data, const SockAddr& to) {
  sockaddr_storage ss;
  const socklen_t len = to.to_sockaddr(ss);
  return send_sys(fd, data, ss, len);
}

// The address is already in system form, so repeated sends to one peer skip the conversion.
int send_to(int fd, std::span<const uint8_t> data, const SendAddr& to) {
  return send_sys(fd, data, to.sys, to.sys_len);
}

int set_ttl(int fd, int ttl) {
  return set_int(fd, IPPROTO_IP, IP_TTL, ttl);
}

std::optional<uint32_t> kernel_drops(int fd) {
  std::array<uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t len = sizeof meminfo;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &len) != 0 ||
      len <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return std::nullopt;
  }
  return meminfo[SK_MEMINFO_DROPS];
}

std::optional<int> get_ttl(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd, IPPROTO_IP, IP_TTL, &v, &len) != 0) return std::nullopt;
  return v;
}

}  // namespace nimbulink::util
