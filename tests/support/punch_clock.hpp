// The 45 s punch cycle that edges derive from their wall clock, and shifting
// an edge's wall clock (libfaketime, whole seconds) so that the next punch
// window opens one to two seconds from now rather than up to 45 s later. The
// monotonic clock stays true. Without the library nothing is shifted and the
// tests wait for the real window.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace nimbulink::test {

// Milliseconds into the punch cycle, for a wall clock shifted by `shift_s`.
inline uint64_t punch_phase_ms(int64_t shift_s = 0) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint64_t>(ms + shift_s * 1000) % 45000;
}

// The shift that opens the next window soon; nothing without libfaketime.
inline std::optional<int64_t> punch_window_shift() {
#ifdef NIMBULINK_FAKETIME
  if (access(NIMBULINK_FAKETIME, R_OK) != 0) return std::nullopt;
  const uint64_t to_go = (44000 + 45000 - punch_phase_ms()) % 45000;
  return static_cast<int64_t>(to_go / 1000);
#else
  return std::nullopt;
#endif
}

// Runs `cmd` with its wall clock `shift_s` seconds ahead.
inline void shift_wall_clock([[maybe_unused]] Command& cmd, [[maybe_unused]] int64_t shift_s) {
#ifdef NIMBULINK_FAKETIME
  cmd.set_env.push_back({"LD_PRELOAD", NIMBULINK_FAKETIME});
  // (GCC 12 sees a false overlap in "+" + std::to_string(...) once inlined.)
  cmd.set_env.push_back({"FAKETIME", std::string("+").append(std::to_string(shift_s))});
  cmd.set_env.push_back({"DONT_FAKE_MONOTONIC", "1"});
  cmd.set_env.push_back({"FAKETIME_DONT_FAKE_MONOTONIC", "1"});
  // AddressSanitizer insists on coming first among the preloaded
  // libraries; its runtime is linked into the binary, so the order is safe.
  const char* asan = std::getenv("ASAN_OPTIONS");
  cmd.set_env.push_back(
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
#endif
}

}  // namespace nimbulink::test
