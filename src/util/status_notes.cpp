#include "util/status_notes.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace nimbulink::util {

void StatusNotes::set(std::string_view status, Instant now) {
  started_ = true;
  if (status != latest_) latest_.assign(status);
  flush(now);
}

void StatusNotes::flush(Instant now) {
  if (!pending()) return;
  if (last_attempt_ && now - *last_attempt_ < kSpacing) return;
  last_attempt_ = now;
  note_.assign(ready_sent_ ? "" : "READY=1\n");
  note_.append("STATUS=");
  append_escaped(note_, latest_);
  if (sender_->notify(note_) != 0) return;
  ready_sent_ = true;
  delivered_ = latest_;
}

std::optional<Instant> StatusNotes::due() const {
  if (!pending()) return std::nullopt;
  if (!last_attempt_) return Instant{};
  return *last_attempt_ + kSpacing;
}

}  // namespace nimbulink::util
