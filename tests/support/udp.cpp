/*
 * Wraps one bound IPv4 datagram socket for tests and searches for free port blocks by binding such
 * sockets on trial. A failed bind is reported through ok() rather than thrown, which is what
 * free_ports() relies on. Both receive calls share take() and differ in waiting: recv() polls
 * first, recv_one() returns at once.
 */
#include "support/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

namespace nimbulink::test {
namespace {

sockaddr_in addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::optional<std::vector<uint8_t>> take(int fd, int flags) {
  // Larger than any IPv4 UDP payload (65507 bytes), so nothing is cut off. A zero-length datagram
  // gives an empty vector, not nullopt.
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), flags);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

Udp::Udp(const std::string& ip, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
  sockaddr_in a = addr(ip, port);
  ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Udp::~Udp() {
  close(fd_);
}

// Asks the kernel, since a socket bound to port 0 learns its real port only there.
uint16_t Udp::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool Udp::send(const std::vector<uint8_t>& d, const std::string& ip, uint16_t port) const {
  sockaddr_in a = addr(ip, port);
  return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(d.size());
}

std::optional<std::vector<uint8_t>> Udp::recv(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  return take(fd_, 0);
}

std::vector<uint8_t> Udp::recv_one() const {
  return take(fd_, MSG_DONTWAIT).value_or(std::vector<uint8_t>{});
}

// Below the kernel's ephemeral range (32768 and up by default): a socket that
// another test binds to port 0 meanwhile cannot take a port found free here.
uint16_t free_ports(const std::vector<std::string>& ips, int n) {
  constexpr int kLow = 10000;
  constexpr int kEphemeral = 32768;
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Keeps the block below kEphemeral: with n = 4 the highest base is 32763 and its last port
    // 32766.
    auto base = static_cast<uint16_t>(kLow + rng() % static_cast<unsigned>(kEphemeral - kLow - n));
    bool all = true;
    for (int i = 0; i < n && all; ++i) {
      // Each trial socket closes at once, so the ports are found free but not reserved.
      for (const auto& ip : ips) all = all && Udp(ip, static_cast<uint16_t>(base + i)).ok();
    }
    if (all) return base;
  }
  ADD_FAILURE() << "no free ports";
  return 0;
}

}  // namespace nimbulink::test
