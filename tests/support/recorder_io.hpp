// The base of the tests' edge::Io recorders: its two senders, the tunnel
// socket's and the inject socket's, hand each send to the recorder's
// send_tunnel or send_inject.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "edge/io.hpp"
#include "util/addr.hpp"
#include "util/send.hpp"

namespace nimbulink::test {

class RecorderIo : public edge::Io {
 public:
  // A copy's senders are its own: they hand their sends to the copy.
  RecorderIo() = default;
  RecorderIo(const RecorderIo&) : edge::Io() {}
  RecorderIo& operator=(const RecorderIo&) { return *this; }

  virtual int send_tunnel(std::span<const uint8_t> packet, const util::SockAddr& to) = 0;
  virtual int send_inject(std::span<const uint8_t> datagram, const util::SockAddr& to) = 0;
  // Every send's destination as the core made it, before either of the above.
  virtual void check_destination(const util::SendAddr&) {}

  util::Sender& tunnel_out() final { return tunnel_; }
  util::Sender& inject_out() final { return inject_; }
  // The host's own addresses are `own_addresses`.
  bool is_own_address(const util::SockAddr& a) override {
    util::SockAddr any_port = a.unmapped();
    any_port.port = 0;
    return std::find(own_addresses.begin(), own_addresses.end(), any_port) != own_addresses.end();
  }
  std::vector<util::SockAddr> own_addresses;  // with port 0

 private:
  using Send = int (RecorderIo::*)(std::span<const uint8_t>, const util::SockAddr&);
  template <Send send_on>
  class Out final : public util::Sender {
   public:
    explicit Out(RecorderIo& io) : io_(&io) {}
    int send(std::span<const uint8_t> data, const util::SendAddr& to) override {
      io_->check_destination(to);
      return (io_->*send_on)(data, to.addr);
    }

   private:
    RecorderIo* io_;
  };

  Out<&RecorderIo::send_tunnel> tunnel_{*this};
  Out<&RecorderIo::send_inject> inject_{*this};
};

}  // namespace nimbulink::test
