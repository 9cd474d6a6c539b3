// UDP sockets and the few system calls the loops make on them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/addr.hpp"
#include "util/send.hpp"

namespace nimbulink::util {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A socket or the errno of the step that failed (then no descriptor is open).
struct SocketResult {
  Fd fd;
  int error = 0;
};

// What a UDP socket is made with, beyond being non-blocking and
// close-on-exec.
struct UdpOptions {
  bool reuse = false;      // SO_REUSEADDR and SO_REUSEPORT: others may bind the port too
  bool broadcast = false;  // SO_BROADCAST
  uint32_t buffer = 0;     // the receive and send buffer sizes asked for, in bytes
  bool expedite = false;   // DSCP EF (expedited forwarding) on IPv4
};

// Creates a non-blocking, close-on-exec UDP socket for the family of `bind_addr`,
// sets the requested options and binds it. Every receive on it reports how
// many datagrams the kernel has dropped on it so far (SO_RXQ_OVFL).
SocketResult udp_socket(const SockAddr& bind_addr, const UdpOptions& options);

// The socket's bound address as the system reports it.
std::optional<SockAddr> local_addr(int fd);
// Whether `a` is an address of this host: a UDP socket can be bound to it.
bool is_local_address(const SockAddr& a);

inline bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// The loops receive in batches of up to kRecvSlots datagrams, each into its own
// buffer. Slots start 17 cache lines apart beyond their size (a multiple of
// 64 KiB), so that the heads of the buffers do not all fall into the same
// cache sets.
inline constexpr std::size_t kRecvSlots = 16;
constexpr std::size_t recv_slot_stride(std::size_t size) {
  return size + 17 * 64;
}

// Receive buffers owned by a loop: `count` buffers of `size` bytes in one
// allocation, each starting `stride` bytes after the last.
class RecvBuffers {
 public:
  RecvBuffers(std::size_t count, std::size_t size, std::size_t stride);
  RecvBuffers(const RecvBuffers&) = delete;
  RecvBuffers& operator=(const RecvBuffers&) = delete;

  std::span<uint8_t> operator[](std::size_t i) const { return bufs_[i]; }
  // What a BatchReceiver receives into: `part` of each buffer.
  template <typename Part>
  std::vector<std::span<uint8_t>> parts(Part part) const {
    std::vector<std::span<uint8_t>> out;
    for (const std::span<uint8_t>& b : bufs_) out.push_back(part(b));
    return out;
  }
  std::span<const std::span<uint8_t>> all() const { return bufs_; }

 private:
  std::vector<uint8_t> storage_;
  std::vector<std::span<uint8_t>> bufs_;
};

// Receives up to one datagram per buffer in one call (recvmmsg), each into its
// own buffer, so that a busy loop makes one system call per batch. A batch
// shorter than the buffers means the socket had nothing more at that moment.
class BatchReceiver {
 public:
  explicit BatchReceiver(std::span<const std::span<uint8_t>> buffers);

  // The number of datagrams received, or the errno.
  struct Result {
    int count = 0;
    int error = 0;
  };
  Result receive(int fd);
  std::size_t capacity() const { return msgs_.size(); }

  // Length (cut to its buffer), bytes and source of datagram `i` of the last
  // batch.
  std::size_t length(std::size_t i) const {
    return msgs_[i].msg_len < iov_[i].iov_len ? msgs_[i].msg_len : iov_[i].iov_len;
  }
  std::span<const uint8_t> datagram(std::size_t i) const {
    return {static_cast<const uint8_t*>(iov_[i].iov_base), length(i)};
  }
  SockAddr source(std::size_t i) const;
  // Datagram `i` was longer than its buffer, and `full_length` long.
  bool truncated(std::size_t i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  std::size_t full_length(std::size_t i) const { return msgs_[i].msg_len; }

  // The kernel's count of datagrams dropped on the socket (it wraps at 2^32),
  // as the last datagram of the last batch carried it; read once per batch.
  // Forgotten by `forget_drops`, so that one receiver can serve many sockets.
  const std::optional<uint32_t>& drops() const { return drops_; }
  void forget_drops() { drops_.reset(); }

 private:
  void read_drops(std::size_t i);

  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<uint64_t> controls_;  // one aligned control buffer per datagram
  std::optional<uint32_t> drops_;
};

// A loop's kRecvSlots receive buffers of `size` bytes and the receiver over
// them, which receives into the whole of each or into `part` of each.
struct RecvBatch {
  explicit RecvBatch(std::size_t size)
      : bufs(kRecvSlots, size, recv_slot_stride(size)), rx(bufs.all()) {}
  template <typename Part>
  RecvBatch(std::size_t size, Part part)
      : bufs(kRecvSlots, size, recv_slot_stride(size)), rx(bufs.parts(part)) {}

  RecvBuffers bufs;
  BatchReceiver rx;
};

// Datagrams dropped since the count `seen`, which moves on to `now`. A count
// that is not ahead of `seen` adds nothing: a datagram carries the count of
// the moment it was queued, which may be older than one read since.
inline uint32_t drops_since(uint32_t& seen, uint32_t now) {
  const auto n = static_cast<int32_t>(now - seen);  // the count wraps at 2^32
  if (n <= 0) return 0;
  seen = now;
  return static_cast<uint32_t>(n);
}

// The kernel's count of datagrams dropped on the socket so far (SO_MEMINFO),
// for a socket that has gone quiet since its last datagram; nothing when the
// system cannot tell.
std::optional<uint32_t> kernel_drops(int fd);

// What a drain did: the batches it read, and whether the batch limit cut it
// short, so that datagrams may be left.
struct Drained {
  std::size_t batches = 0;
  bool cut = false;
};

// Reads batches from `fd` until it would block (a short batch says so too),
// `on_error(errno)` returns false, or `max_batches` batches were read; hands
// each datagram's index in the batch to `on_datagram`. Afterwards
// `rx.drops()` holds the kernel's drop count if a batch carried it.
template <typename OnDatagram, typename OnError>
Drained drain(BatchReceiver& rx, int fd, std::size_t max_batches, OnDatagram on_datagram,
              OnError on_error) {
  rx.forget_drops();
  Drained d;
  for (; d.batches < max_batches; ++d.batches) {
    const BatchReceiver::Result r = rx.receive(fd);
    if (r.error != 0) {
      if (would_block(r.error) || !on_error(r.error)) return d;
      continue;
    }
    for (int i = 0; i < r.count; ++i) on_datagram(static_cast<std::size_t>(i));
    if (static_cast<std::size_t>(r.count) < rx.capacity()) {
      ++d.batches;
      return d;
    }
  }
  d.cut = true;
  return d;
}

// Sends one datagram; returns 0 or the errno.
int send_to(int fd, std::span<const uint8_t> data, const SockAddr& to);
int send_to(int fd, std::span<const uint8_t> data, const SendAddr& to);

// The cores' sends on a loop's socket: whichever `fd` holds at the time, so
// that a socket put in its place takes them.
class SocketSender final : public Sender {
 public:
  explicit SocketSender(const Fd& fd) : fd_(&fd) {}
  int send(std::span<const uint8_t> data, const SendAddr& to) override {
    return send_to(fd_->get(), data, to);
  }

 private:
  const Fd* fd_;
};

// IPv4 time-to-live of a socket (IP_TTL at IPPROTO_IP); set returns 0 or errno.
int set_ttl(int fd, int ttl);
std::optional<int> get_ttl(int fd);

}  // namespace nimbulink::util
