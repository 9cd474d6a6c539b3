// What a lookup of the broker's name ends with, as the loop hands it to the
// core.
#pragma once

#include <string>
#include <variant>

#include "util/addr.hpp"

namespace nimbulink::edge {

// An address, or the error text of a failed lookup.
using LookupResult = std::variant<util::SockAddr, std::string>;

}  // namespace nimbulink::edge
