// Background lookup of the broker's "HOST:PORT" on a detached thread, with a
// one-shot channel that the main loop polls without blocking.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "util/addr.hpp"

namespace nimbulink::edge {

// An address, or the error text of a failed lookup.
using LookupResult = std::variant<util::SockAddr, std::string>;

class Lookup {
 public:
  enum class Status { Pending, Ready, Gone };

  // Pending: nothing yet. Ready: `out` holds the one result. Gone: the thread
  // ended without a result.
  Status poll(LookupResult& out);

  struct Channel;  // shared with the thread
  explicit Lookup(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}

 private:
  std::shared_ptr<Channel> ch_;
};

// The lookup itself, as the thread runs it (synchronous; exposed for tests).
LookupResult resolve_now(const std::string& text, bool prefer_ipv6);

// Starts the thread and returns its receiving end at once.
Lookup resolve(std::string text, bool prefer_ipv6);

}  // namespace nimbulink::edge
