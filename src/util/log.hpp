// Log lines, error texts, the log limiter and text building. Where the lines
// end up is the sink's business: standard error in the process
// (util/sys/stderr.hpp), a recorder in tests.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace nimbulink::util {

// "HH:MM:SS.mmmZ", the UTC time of day of `wall` (nanoseconds since 1970).
std::string ts(uint64_t wall);

// How much a line matters to whoever reads the journal: the sd-daemon
// prefixes "<3>", "<4>", "<6>" and "<7>" (util/sys/stderr.hpp).
enum class Priority : uint8_t { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// An operating-system error as "{description} (os error {n})".
std::string err_text(int errnum);

// Where log lines go. The real sink writes each line to standard error in one
// write; tests install a sink that records the lines.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line, Priority priority) = 0;
};

class LogLimiter;

// A line and its priority.
struct Said {
  std::string text;
  Priority priority = Priority::Info;
};

// Prefixes every message with a timestamp. Messages begin with a space, so a
// line reads "{ts} {text}\n". The log never reads a clock: the loop stamps it
// with the wall clock it read on waking, and the lines until the next stamp
// carry that time (one loop iteration is short, so it is off by little).
class Log {
 public:
  explicit Log(LogSink& sink, uint64_t wall = 0) : sink_(&sink), wall_(wall) {}
  // Stamped once with what `clock` reads: a fixed clock, for tests.
  using WallClock = uint64_t (*)();
  Log(LogSink& sink, WallClock clock) : Log(sink, clock()) {}

  // The wall clock for the lines that follow.
  void stamp(uint64_t wall) { wall_ = wall; }
  void line(std::string_view message, Priority priority = Priority::Info);

  // The warning of a failure that recurs: at most one line per 5 s from
  // `limiter` (below), `text()` followed by how many were held back since the
  // last line, " (+N suppressed)" or with another word for them. The text is
  // built only when the line prints.
  template <typename Text>
  void limited(LogLimiter& limiter, Instant now, Text text,
               std::string_view held_as = "suppressed");
  // The line that tells a thing's new state (a path, a peer, a site), which
  // one packet may cause, and so a key holder or a replay at will: at most
  // one per 5 s from `limiter` (below), " (+N more)" when N earlier changes
  // were merged into it. `said()` gives the line, text and priority, of the
  // state as it stands; it is built only when it prints. Call `state` on each
  // change and `flush_state` once `limiter.due()` has come: a change held back
  // goes out then, as the state stands at that time.
  template <typename Say>
  void state(LogLimiter& limiter, Instant now, Say said);
  template <typename Say>
  void flush_state(LogLimiter& limiter, Instant now, Say said);

 private:
  // `said`, with " (+N more)" for N merged changes.
  void say(const Said& said, uint64_t merged);

  LogSink* sink_;
  uint64_t wall_;
};

// At most one line per 5 s, after a first `burst` of them: a line takes one
// of `burst` tokens, and a token comes back 5 s after it was taken. `occur`
// says whether this occurrence may print, and with which held-back count; the
// caller formats only then.
//
// A limiter of state lines (Log::state) never drops the last change: what it
// held back waits for the next token, and `flush` then lets the line of the
// state as it stands go out, so that the last line about a thing always tells
// its state, at most 5 s after the change.
class LogLimiter {
 public:
  static constexpr Duration kPeriod = std::chrono::seconds(5);

  explicit LogLimiter(uint32_t burst = 1) : burst_(burst), tokens_(burst) {}

  std::optional<uint64_t> occur(Instant now);
  // Held-back occurrences, once a token is back: how many of them are merged
  // into the one whose line goes out now; nothing when none waits or the
  // time has not come.
  std::optional<uint64_t> flush(Instant now);
  // When `flush` has something; nothing when none waits.
  std::optional<Instant> due() const;
  // Another line has told the thing's state since: nothing waits any more.
  void forget_held() { held_ = 0; }

 private:
  bool take_token(Instant now);

  uint32_t burst_;
  uint32_t tokens_;
  Instant refill_{};   // when the next token comes back, while some are out
  uint64_t held_ = 0;  // occurrences held back since the last line
};

// The state lines of one thing may come three at once (a path that comes up,
// goes down and comes up again shows at once), then one per 5 s.
inline constexpr uint32_t kStateLineBurst = 3;

// What the kernel dropped on one socket before it could be read, reported at
// most once per 5 s like the limited lines: each line carries the drops since
// the last one, and drops held back wait for the next.
class DropReport {
 public:
  void add(uint64_t n, Instant now);
  // The drops to report now: some wait and the last line is 5 s old.
  std::optional<uint64_t> take(Instant now);
  bool waiting() const { return waiting_ != 0; }
  // When `take` has the drops that wait; nothing when none do.
  std::optional<Instant> due() const;
  // When the kernel last reported a drop here.
  const std::optional<Instant>& last_drop() const { return last_drop_; }

 private:
  std::optional<Instant> last_line_;
  std::optional<Instant> last_drop_;
  uint64_t waiting_ = 0;
};

// The line of a DropReport: " WARNING: kernel dropped {n} datagram(s) on
// {socket} (receive buffer full)".
std::string drop_line(std::string_view socket, uint64_t n);

// Text building for log lines: cat(" site ", 3, ": address ", addr).
inline void append(std::string& out, std::string_view s) {
  out.append(s);
}
inline void append(std::string& out, const char* s) {
  out.append(s);
}
inline void append(std::string& out, const std::string& s) {
  out.append(s);
}
inline void append(std::string& out, char c) {
  out.push_back(c);
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append(std::string& out, T v) {
  out.append(std::to_string(v));
}

template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

template <typename Text>
void Log::limited(LogLimiter& limiter, Instant now, Text text, std::string_view held_as) {
  if (const std::optional<uint64_t> held = limiter.occur(now)) {
    line(cat(text(), " (+", *held, " ", held_as, ")"), Priority::Warning);
  }
}

// `text` behind `out`, with what could make it read as something else
// escaped: text from the command line must not start a line of its own in
// the journal, or a field of its own in a note to the service manager, nor
// turn a line around on a terminal. Control characters (U+0000 to U+001F,
// U+007F) and bytes that are not UTF-8 are written as "\xHH"; the C1
// controls, U+2028, U+2029 and the bidi overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) as "\uHHHH"; and the backslash as "\\", so that
// a "\x0a" typed by the operator does not pass for an escaped newline.
void append_escaped(std::string& out, std::string_view text);

template <typename Say>
void Log::state(LogLimiter& limiter, Instant now, Say said) {
  if (const std::optional<uint64_t> merged = limiter.occur(now)) say(said(), *merged);
}

template <typename Say>
void Log::flush_state(LogLimiter& limiter, Instant now, Say said) {
  if (const std::optional<uint64_t> merged = limiter.flush(now)) say(said(), *merged);
}

// `v` with one digit after the point, as printf "%.1f" writes it: 1.234 -> "1.2".
// Round-trip times pass their microseconds / 1000.0.
std::string one_decimal(double v);

}  // namespace nimbulink::util
