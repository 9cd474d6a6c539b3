// The service manager's status notes, paced: which text goes when, whatever
// carries it (the notify socket in util/sys/notify.hpp, a recorder in tests).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace nimbulink::util {

// Where notes go: the manager's socket, or a recorder in tests.
class NoteSender {
 public:
  virtual ~NoteSender() = default;
  // Sends `state`, newline-separated "KEY=value" assignments such as
  // "READY=1". 0, or the errno of a send that did not go at once.
  virtual int notify(std::string_view state) = 0;
};

// The status text the manager shows, kept true without flooding it: READY=1
// goes with the first text, then each new text is sent at once, or when 250
// ms have passed since the last note (the latest text wins). A note that did
// not go is tried again 250 ms later, until one does.
class StatusNotes {
 public:
  static constexpr Duration kSpacing = std::chrono::milliseconds(250);

  // A disabled one builds and sends nothing.
  explicit StatusNotes(NoteSender& sender, bool enabled = true)
      : sender_(&sender), enabled_(enabled) {}

  bool enabled() const { return enabled_; }

  // The loop calls this on every wake-up. `build()` makes the status text
  // as it stands, at most every kSpacing; the text goes to the manager only
  // when it differs from the last. Between builds a waiting note may go.
  template <typename Build>
  void update(Instant now, Build build) {
    if (!enabled_) return;
    if (last_build_ && now - *last_build_ < kSpacing) {
      flush(now);
      return;
    }
    last_build_ = now;
    set(build(), now);
  }
  // When the loop must wake for `update` at the latest, for a note that
  // waits; nothing when it need not. (A new text waits for the loop's next
  // wake-up, which comes at the latest with the core's next tick.)
  std::optional<Instant> wake() const { return due(); }
  // How long a loop that would wait `timeout_ms` may wait: no longer than
  // until `wake()`. `now()` reads the clock, only when there is a wake-up.
  template <typename Now>
  int wait_ms(int timeout_ms, Now now) const {
    const std::optional<Instant> at = wake();
    return at ? std::min(timeout_ms, ceil_ms(*at - now())) : timeout_ms;
  }

  // The status as it is now; the first call also announces readiness.
  void set(std::string_view status, Instant now);
  // Sends the waiting note if its time has come.
  void flush(Instant now);
  // When `flush` has a note to send; nothing when all is delivered.
  std::optional<Instant> due() const;

 private:
  bool pending() const { return started_ && (!ready_sent_ || latest_ != delivered_); }

  NoteSender* sender_;
  bool enabled_;
  std::optional<Instant> last_build_;
  std::string latest_;
  std::string delivered_;
  std::string note_;  // the datagram being built
  bool started_ = false;
  bool ready_sent_ = false;
  std::optional<Instant> last_attempt_;
};

}  // namespace nimbulink::util
