// Background lookup of the broker's "HOST:PORT" on a detached thread, with a
// one-shot channel that the main loop polls without blocking.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "edge/lookup.hpp"

namespace nimbulink::edge {

class Lookup {
 public:
  enum class Status { Pending, Ready, Gone };

  // Pending: nothing yet. Ready: `out` holds the one result. Gone: the thread
  // ended without a result, or the result was taken by an earlier poll.
  Status poll(LookupResult& out);

  struct Channel;  // shared with the thread
  explicit Lookup(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}

 private:
  std::shared_ptr<Channel> ch_;
};

// The one-message hand-over between the lookup thread and the main loop.
struct Lookup::Channel {
  std::mutex mu;
  std::optional<LookupResult> result;
  bool sender_gone = false;
};

// The sending end: delivers at most one result; when it goes away without
// having sent, the receiver sees the sender gone.
class LookupSender {
 public:
  explicit LookupSender(std::shared_ptr<Lookup::Channel> ch) : ch_(std::move(ch)) {}
  LookupSender(const LookupSender&) = delete;
  LookupSender& operator=(const LookupSender&) = delete;
  ~LookupSender() {
    std::lock_guard lock(ch_->mu);
    ch_->sender_gone = true;
  }

  // Only the first call delivers.
  void send(LookupResult r) {
    if (sent_) return;
    sent_ = true;
    std::lock_guard lock(ch_->mu);
    ch_->result = std::move(r);
  }

 private:
  std::shared_ptr<Lookup::Channel> ch_;
  bool sent_ = false;
};

// The lookup itself, as the thread runs it (synchronous; exposed for tests).
LookupResult resolve_now(const std::string& text, bool prefer_ipv6);

// Starts the thread and returns its receiving end at once.
Lookup resolve(std::string text, bool prefer_ipv6);

}  // namespace nimbulink::edge
