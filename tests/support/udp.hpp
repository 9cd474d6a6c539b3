// The process tests' own IPv4 UDP traffic: a bound socket that sends, waits
// for and takes datagrams, and a search for free port blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbulink::test {

class Udp {
 public:
  explicit Udp(const std::string& ip, uint16_t port = 0);
  ~Udp();
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  uint16_t port() const;

  // True when the whole datagram went out.
  bool send(const std::vector<uint8_t>& d, const std::string& ip, uint16_t port) const;
  // The next datagram within `timeout`.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds timeout) const;
  // A datagram already waiting, or an empty one.
  std::vector<uint8_t> recv_one() const;

 private:
  int fd_;
  bool ok_ = false;
};

// A block of `n` consecutive ports free on every address given.
uint16_t free_ports(const std::vector<std::string>& ips, int n);

}  // namespace nimbulink::test
