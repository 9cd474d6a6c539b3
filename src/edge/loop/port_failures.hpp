// The capture ports that could not be bound, as the start-up WARNING lists them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nimbulink::edge {

struct PortFailure {
  uint16_t port;
  int error;  // errno
};

// "5001 (err), 5003-5005 (err2)": the failures in port order, each run of
// consecutive ports that failed with the same error joined into a range, so
// that a range far beyond the open-file limit still makes a short line.
std::string failure_list(std::span<const PortFailure> failures);

}  // namespace nimbulink::edge
