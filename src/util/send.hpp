// Where a core's datagrams go: one of the loop's sockets (util/sys), a
// recorder in tests. The cores send only through this.
#pragma once

#include <cstdint>
#include <span>

#include "util/addr.hpp"

namespace nimbulink::util {

class Sender {
 public:
  virtual ~Sender() = default;
  // `data` to `to`, whose system form is made when the address is: 0 or the
  // errno of the failed send.
  virtual int send(std::span<const uint8_t> data, const SendAddr& to) = 0;
};

}  // namespace nimbulink::util
