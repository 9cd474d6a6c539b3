#include "edge/loop/port_failures.hpp"

#include "util/log.hpp"

namespace nimbulink::edge {

using util::cat;

std::string failure_list(std::span<const PortFailure> failures) {
  std::string list;
  for (std::size_t i = 0; i < failures.size();) {
    std::size_t last = i;
    while (last + 1 < failures.size() && failures[last + 1].error == failures[i].error &&
           failures[last + 1].port == failures[last].port + 1) {
      ++last;
    }
    const uint16_t lo = failures[i].port;
    const uint16_t hi = failures[last].port;
    util::append(list, cat(list.empty() ? "" : ", ", lo));
    if (hi != lo) util::append(list, cat("-", hi));
    util::append(list, cat(" (", util::err_text(failures[i].error), ")"));
    i = last + 1;
  }
  return list;
}

}  // namespace nimbulink::edge
