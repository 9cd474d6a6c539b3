// UDP sockets and the poller on loopback.
#include "util/sys/socket.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <poll.h>

#include <array>
#include <cstring>
#include <vector>

#include "support/receive.hpp"
#include "util/sys/poller.hpp"

namespace nimbulink::util {
namespace {

using test::receive_one;
using test::Received;

// Runs the socket wrappers, the poller and the batch receiver against real UDP sockets, with
// traffic sent over loopback. Sockets are mostly bound to port 0 and their address read back with
// local_addr, so that a second socket can send there and the received source can be compared with
// the sender. The batch tests share a fixture whose datagrams encode their position in both length
// and content, which lets one drain prove order and completeness. Descriptor counts taken before
// and after a call show that nothing was left open.
const SockAddr kLoopbackAny = SockAddr::v4({127, 0, 0, 1}, 0);

// Counts the entries of /proc/self/fd, or gives -1 if it cannot be opened. The directory stream's
// own descriptor is counted too, so a result is one too high and is useful only when compared with
// another result.
int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// A view without the terminating NUL: \"hello\" gives 5 bytes. It does not own them, so the text
// must outlive the span, as a string literal does.
std::span<const uint8_t> bytes(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

SocketResult loopback_socket(bool reuse = false, uint16_t port = 0) {
  return udp_socket(SockAddr::v4({127, 0, 0, 1}, port), {.reuse = reuse, .buffer = 65536});
}

// An endpoint at one of the host's own addresses is found by binding to it,
// whatever its port, and with no socket left open.
TEST(UdpSocket, LocalAddressesAreTheOnesABindTakes) {
  const int before = open_fds();
  EXPECT_TRUE(is_local_address(SockAddr::v4({127, 0, 0, 1}, 5000)));
  EXPECT_TRUE(is_local_address(SockAddr::v4({127, 9, 9, 9}, 1)));
  EXPECT_FALSE(is_local_address(SockAddr::v4({192, 0, 2, 1}, 5000)));  // a documentation address
  EXPECT_EQ(open_fds(), before);
}

TEST(UdpSocket, PortZeroGetsASystemPortAndTheFlags) {
  SocketResult s =
      udp_socket(kLoopbackAny, {.broadcast = true, .buffer = 1 << 20, .expedite = true});
  ASSERT_EQ(s.error, 0) << std::strerror(s.error);
  ASSERT_TRUE(s.fd);
  auto local = local_addr(s.fd.get());
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is_v4());
  EXPECT_EQ(local->ipv4(), (Ipv4{127, 0, 0, 1}));
  EXPECT_NE(local->port, 0);

  EXPECT_TRUE(fcntl(s.fd.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(s.fd.get(), F_GETFD) & FD_CLOEXEC);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(s.fd.get(), SOL_SOCKET, SO_BROADCAST, &v, &len), 0);
  EXPECT_EQ(v, 1);
  // The expedite option shows up in the type-of-service byte: 0xB8 is 184, which is code point 46
  // (expedited forwarding) shifted left by two.
  ASSERT_EQ(getsockopt(s.fd.get(), IPPROTO_IP, IP_TOS, &v, &len), 0);
  EXPECT_EQ(v, 0xB8);

  // Nothing queued: the non-blocking receive would block.
  std::array<uint8_t, 16> buf{};
  Received r = receive_one(s.fd.get(), buf);
  EXPECT_TRUE(would_block(r.error)) << r.error;
}

TEST(UdpSocket, AddressInUseLeavesNoDescriptorOpen) {
  SocketResult first = loopback_socket();
  ASSERT_EQ(first.error, 0);
  uint16_t port = local_addr(first.fd.get())->port;

  // Counted while the first socket is open, so a difference later can come only from the failed
  // second attempt.
  int before = open_fds();
  SocketResult second = loopback_socket(false, port);
  EXPECT_EQ(second.error, EADDRINUSE);
  EXPECT_FALSE(second.fd);
  EXPECT_EQ(open_fds(), before);
}

TEST(UdpSocket, ReuseSocketsShareAPort) {
  // The first socket asks for reuse as well, because the kernel shares a port only if the socket
  // already holding it set the option too.
  SocketResult a = loopback_socket(true);
  ASSERT_EQ(a.error, 0);
  uint16_t port = local_addr(a.fd.get())->port;
  SocketResult b = loopback_socket(true, port);
  ASSERT_EQ(b.error, 0) << std::strerror(b.error);
  EXPECT_EQ(local_addr(b.fd.get())->port, port);
}

TEST(UdpSocket, OversizedBufferRequestStillWorks) {
  // The request is larger than the int that SO_RCVBUF takes; a plain conversion would turn it into
  // -1. The kernel applies its own limit, which differs between hosts, so the test asks just for a
  // positive size.
  SocketResult s = udp_socket(kLoopbackAny, {.buffer = UINT32_MAX});
  ASSERT_EQ(s.error, 0);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
  EXPECT_GT(v, 0);
}

TEST(UdpSocket, SendReceiveCutAndTtl) {
  SocketResult rx = loopback_socket();
  SocketResult tx = loopback_socket();
  ASSERT_EQ(rx.error, 0);
  ASSERT_EQ(tx.error, 0);
  SockAddr to = *local_addr(rx.fd.get());
  SockAddr from = *local_addr(tx.fd.get());

  Poller poller;
  ASSERT_EQ(Poller::create(poller), 0);
  // A large token shows that the value comes back from the event unchanged.
  ASSERT_EQ(poller.add(rx.fd.get(), 1u << 30), 0);

  ASSERT_EQ(send_to(tx.fd.get(), bytes("hello"), to), 0);
  ASSERT_EQ(send_to(tx.fd.get(), bytes("a longer datagram than the buffer"), to), 0);

  std::array<epoll_event, 4> events{};
  // Two datagrams are queued, but events are per descriptor, so one event is expected.
  ASSERT_EQ(poller.wait(events, 5000), 1);
  EXPECT_EQ(Poller::token(events[0]), 1u << 30);

  std::array<uint8_t, 8> buf{};
  Received r = receive_one(rx.fd.get(), buf);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(std::memcmp(buf.data(), "hello", 5), 0);
  EXPECT_EQ(r.src, from);
  r = receive_one(rx.fd.get(), buf);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.n, buf.size());  // cut to the buffer
  EXPECT_EQ(std::memcmp(buf.data(), "a longer", 8), 0);
  // The 33-byte datagram lost its tail when it was cut to 8 bytes. UDP discards the remainder
  // instead of leaving it for the next receive, so the queue is now empty.
  EXPECT_TRUE(would_block(receive_one(rx.fd.get(), buf).error));

  EXPECT_EQ(set_ttl(tx.fd.get(), 5), 0);
  EXPECT_EQ(get_ttl(tx.fd.get()), 5);
  EXPECT_EQ(set_ttl(tx.fd.get(), 64), 0);
  EXPECT_EQ(get_ttl(tx.fd.get()), 64);
  EXPECT_EQ(get_ttl(-1), std::nullopt);
}

// The relay's sends use the address converted once; it must reach the same
// socket as the plain form, and a family no socket can send to is an error.
TEST(UdpSocket, ReadyMadeAddressReachesTheSameSocket) {
  SocketResult rx = loopback_socket();
  SocketResult tx = loopback_socket();
  ASSERT_EQ(rx.error, 0);
  ASSERT_EQ(tx.error, 0);
  const SendAddr to(*local_addr(rx.fd.get()));
  ASSERT_EQ(send_to(tx.fd.get(), bytes("ready"), to), 0);
  std::array<uint8_t, 16> buf{};
  // Waits up to five seconds for the arrival, since the receive that follows does not block.
  pollfd p{rx.fd.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const Received r = receive_one(rx.fd.get(), buf);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(r.src, *local_addr(tx.fd.get()));
  EXPECT_EQ(send_to(tx.fd.get(), bytes("x"), SendAddr()), EAFNOSUPPORT);
}

TEST(UdpSocket, DualStackReceivesIpv4AsMapped) {
  SocketResult rx = udp_socket(SockAddr::v6(Ipv6{}, 0), {.buffer = 65536, .expedite = true});
  if (rx.error == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 on this host";
  ASSERT_EQ(rx.error, 0) << std::strerror(rx.error);
  // Starts at 1 so that the value tested below is the system's answer. On a v6-only socket the
  // IPv4 datagram would never arrive, and the test skips instead of running into the timeout.
  int v6only = 1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt(rx.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  if (v6only) GTEST_SKIP() << "the system keeps IPv6 sockets v6-only";

  SocketResult tx = loopback_socket();
  ASSERT_EQ(tx.error, 0);
  uint16_t port = local_addr(rx.fd.get())->port;
  ASSERT_EQ(send_to(tx.fd.get(), bytes("x"), SockAddr::v4({127, 0, 0, 1}, port)), 0);

  Poller poller;
  ASSERT_EQ(Poller::create(poller), 0);
  ASSERT_EQ(poller.add(rx.fd.get(), 0), 0);
  std::array<epoll_event, 1> events{};
  ASSERT_EQ(poller.wait(events, 5000), 1);
  std::array<uint8_t, 4> buf{};
  Received r = receive_one(rx.fd.get(), buf);
  ASSERT_EQ(r.error, 0);
  EXPECT_TRUE(r.src.is_v4_mapped());
  EXPECT_EQ(r.src.unmapped(), *local_addr(tx.fd.get()));
}

TEST(Poller, EdgeTriggeredAndRemovable) {
  SocketResult rx = loopback_socket();
  SocketResult tx = loopback_socket();
  ASSERT_EQ(rx.error, 0);
  ASSERT_EQ(tx.error, 0);
  SockAddr to = *local_addr(rx.fd.get());

  Poller poller;
  ASSERT_EQ(Poller::create(poller), 0);
  ASSERT_EQ(poller.add(rx.fd.get(), 7), 0);
  // An epoll set holds a descriptor once, so adding it again is refused and the first registration
  // stays in force for the waits below.
  EXPECT_EQ(poller.add(rx.fd.get(), 7), EEXIST);
  std::array<epoll_event, 4> events{};
  EXPECT_EQ(poller.wait(events, 0), 0);

  ASSERT_EQ(send_to(tx.fd.get(), bytes("one"), to), 0);
  ASSERT_EQ(poller.wait(events, 5000), 1);
  EXPECT_EQ(Poller::token(events[0]), 7u);
  // Not drained, but no new arrival: an edge-triggered poller stays quiet.
  EXPECT_EQ(poller.wait(events, 0), 0);

  ASSERT_EQ(poller.remove(rx.fd.get()), 0);
  // The datagram still reaches the socket; removal stops the events, not the traffic.
  ASSERT_EQ(send_to(tx.fd.get(), bytes("two"), to), 0);
  EXPECT_EQ(poller.wait(events, 0), 0);
  EXPECT_EQ(poller.remove(rx.fd.get()), ENOENT);
  // epoll needs room for at least one event. wait returns a count, so its errors come back
  // negated, while add and remove return the positive error number.
  EXPECT_EQ(poller.wait(std::span<epoll_event>(), 0), -EINVAL);
}

// A receiver of four 64-byte buffers on a loopback socket, and a sender.
class BatchDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rx_.error, 0);
    ASSERT_EQ(tx_.error, 0);
    to_ = *local_addr(rx_.fd.get());
    // The spans point into bufs_, which therefore has to stay in place for as long as a receiver
    // uses the slots.
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i] = {bufs_[i].data(), bufs_[i].size()};
    // Only the sender's datagrams: other tests on this host send to ports
    // that they found free a moment before, which may be this one by now.
    sockaddr_storage ss;
    const SockAddr from = *local_addr(tx_.fd.get());
    const socklen_t len = from.to_sockaddr(ss);
    // Connecting a UDP socket sends nothing; it makes the kernel drop datagrams from other
    // sources.
    ASSERT_EQ(::connect(rx_.fd.get(), reinterpret_cast<const sockaddr*>(&ss), len), 0);
  }

  // Datagrams of 1..n bytes (datagram i is i+1 bytes of value i).
  void send(int n) {
    // Up to n = 64 the datagrams fit the 64-byte buffers uncut.
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> d(static_cast<std::size_t>(i + 1), static_cast<uint8_t>(i));
      ASSERT_EQ(send_to(tx_.fd.get(), d, to_), 0);
    }
  }

  // One drain of the receive socket: datagram lengths in order, and the result.
  struct Drained {
    std::vector<std::size_t> lengths;
    bool cut = false;
  };
  // Runs drain with callbacks that record lengths and check each datagram on the spot, because the
  // next batch reuses the buffers. The slot is an index within its batch, so the content is
  // compared with the running count instead: the fifth datagram is back in slot 0 and must hold
  // the value 4. An error passed to the second callback fails the test and ends the drain.
  Drained drain_rx(BatchReceiver& rx, std::size_t max_batches) {
    Drained d;
    const util::Drained done = drain(
        rx, rx_.fd.get(), max_batches,
        [&](std::size_t slot) {
          d.lengths.push_back(rx.length(slot));
          EXPECT_EQ(rx.source(slot), *local_addr(tx_.fd.get()));
          EXPECT_EQ(bufs_[slot][0], static_cast<uint8_t>(d.lengths.size() - 1));
        },
        [](int err) {
          ADD_FAILURE() << "receive error " << err;
          return false;
        });
    d.cut = done.cut;
    return d;
  }

  SocketResult rx_ = loopback_socket();
  SocketResult tx_ = loopback_socket();
  SockAddr to_;
  std::array<std::array<uint8_t, 64>, 4> bufs_{};
  std::array<std::span<uint8_t>, 4> slots_;
};

// The lengths that send(n) produces, in order: one_to(3) is 1, 2, 3.
std::vector<std::size_t> one_to(std::size_t n) {
  std::vector<std::size_t> v;
  for (std::size_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

TEST_F(BatchDrain, AShortBatchEndsTheDrain) {
  BatchReceiver rx(slots_);
  EXPECT_EQ(rx.capacity(), 4u);
  // Three datagrams leave one of the four slots empty, which tells the drain that the queue has
  // run out. It stops well below its cap of ten batches and does not count as cut.
  send(3);
  Drained d = drain_rx(rx, 10);
  EXPECT_EQ(d.lengths, one_to(3));
  EXPECT_FALSE(d.cut);
  EXPECT_TRUE(would_block(rx.receive(rx_.fd.get()).error));
}

TEST_F(BatchDrain, FullBatchesUntilTheSocketWouldBlock) {
  BatchReceiver rx(slots_);
  // Eight datagrams fill two batches exactly, and a full batch cannot tell whether more is
  // waiting. One more receive finds nothing, which ends the drain normally, without an error
  // callback or a cut.
  send(8);
  Drained d = drain_rx(rx, 10);
  EXPECT_EQ(d.lengths, one_to(8));
  EXPECT_FALSE(d.cut);
}

TEST_F(BatchDrain, TheBatchCapCutsAFloodAndTheRestStays) {
  BatchReceiver rx(slots_);
  send(10);
  // Two batches of four take eight of the ten datagrams. The last two stay queued, and the plain
  // receive below finds them in slots 0 and 1, with lengths 9 and 10.
  Drained d = drain_rx(rx, 2);
  EXPECT_EQ(d.lengths, one_to(8));
  EXPECT_TRUE(d.cut);
  BatchReceiver::Result r = rx.receive(rx_.fd.get());
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(rx.length(1), 10u);
}

// A long datagram is cut to its buffer and says so, with its own length.
TEST_F(BatchDrain, LongDatagramsAreCutToTheirBuffer) {
  BatchReceiver rx(slots_);
  ASSERT_EQ(send_to(tx_.fd.get(), std::vector<uint8_t>(100, 0), to_), 0);
  // The boundary case: 64 bytes fill the buffer exactly and must not be reported as truncated,
  // unlike the 100-byte datagram before it.
  ASSERT_EQ(send_to(tx_.fd.get(), std::vector<uint8_t>(64, 0), to_), 0);
  BatchReceiver::Result r = rx.receive(rx_.fd.get());
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(rx.length(0), 64u);
  EXPECT_TRUE(rx.truncated(0));
  EXPECT_EQ(rx.full_length(0), 100u);
  EXPECT_EQ(rx.length(1), 64u);
  EXPECT_FALSE(rx.truncated(1));
  // Nothing dropped yet: no count came with the batch.
  EXPECT_FALSE(rx.drops());
}

// Each failed receive costs one batch of the cap; the drain goes on while the
// caller tolerates the errors.
TEST(Drain, ErrorsAreCountedAndEndTheDrainWhenRefused) {
  std::array<uint8_t, 16> buf{};
  std::array<std::span<uint8_t>, 1> slots{std::span<uint8_t>(buf)};
  BatchReceiver rx(slots);
  int errors = 0;
  auto datagram = [](std::size_t) { ADD_FAILURE() << "no datagram expected"; };
  // Makes an error callback that accepts the first limit errors and refuses the next. The limit is
  // captured by value because the callback outlives this call, while errors is shared so the test
  // can read it.
  auto tolerate = [&](int limit) {
    return [&errors, limit](int err) {
      EXPECT_EQ(err, EBADF);
      return ++errors <= limit;
    };
  };
  // Descriptor -1 makes each receive fail with EBADF. Errors 1 to 3 are tolerated and the fourth
  // is refused, so the count is 4, and a refusal is not reported as a cut.
  EXPECT_FALSE(drain(rx, -1, 100, datagram, tolerate(3)).cut);
  EXPECT_EQ(errors, 4);
  errors = 0;
  // Here the cap of five batches is reached long before the tolerance of 1000, so the drain ends
  // as cut after five errors.
  EXPECT_TRUE(drain(rx, -1, 5, datagram, tolerate(1000)).cut);
  EXPECT_EQ(errors, 5);
}

}  // namespace
}  // namespace nimbulink::util
