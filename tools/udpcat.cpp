// A tiny UDP sender and receiver for the demonstration and the end-to-end
// checks: no dependencies beyond the system.
//
//   udpcat send ADDR PORT TEXT...   one datagram per TEXT, sent to ADDR:PORT
//   udpcat recv ADDR PORT COUNT MS  prints up to COUNT datagrams received on
//                                   ADDR:PORT, giving up after MS milliseconds
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sends its text arguments as IPv4 UDP datagrams, or prints the ones that arrive. main chooses the
// mode from the first word and the argument count, builds the address, and returns the result of
// send_all or receive as the exit status. Status 1 stands for a failed send or bind, or for a wait
// that received nothing; a bad address or wrong usage ends with 2.
sockaddr_in address(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "udpcat: bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

// Stops at the first text that cannot be sent, so later ones are not tried.
int send_all(const sockaddr_in& to, int argc, char** texts) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (int i = 0; i < argc; ++i) {
    if (sendto(fd, texts[i], std::strlen(texts[i]), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
      std::perror("udpcat: sendto");
      return 1;
    }
  }
  return 0;
}

int receive(const sockaddr_in& at, int count, int ms) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  // Has to come before bind, which is where the option takes effect.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("udpcat: bind");
    return 1;
  }
  // Printed once the port is bound and flushed at once, so a script reading a pipe knows when it
  // can start sending.
  std::printf("listening\n");
  std::fflush(stdout);
  // One deadline covers the whole run, so arriving datagrams do not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Larger than the biggest IPv4 UDP payload, 65507 bytes, so nothing is cut.
  static char buf[65536];
  for (int got = 0; got < count;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Running out of time after some datagrams still counts as success: 2 of 5 gives 0, none gives
    // 1.
    if (left.count() <= 0) return got > 0 ? 0 : 1;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // The buffer has no terminating zero, so the precision is what bounds the text, at 80 bytes or
    // fewer.
    std::printf("received %zd bytes from %s:%u: %.*s\n", n, ip, ntohs(from.sin_port),
                static_cast<int>(n < 80 ? n : 80), buf);
    std::fflush(stdout);
    ++got;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Five arguments mean at least one text; the texts start at argv[4].
  if (argc >= 5 && std::strcmp(argv[1], "send") == 0) {
    return send_all(address(argv[2], argv[3]), argc - 4, argv + 4);
  }
  if (argc == 6 && std::strcmp(argv[1], "recv") == 0) {
    return receive(address(argv[2], argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr, "usage: udpcat send ADDR PORT TEXT... | udpcat recv ADDR PORT COUNT MS\n");
  return 2;
}
