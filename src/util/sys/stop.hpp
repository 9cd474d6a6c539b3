// SIGTERM and SIGINT end a mode's loop, and the process then exits with
// status 0: a service manager or a container runtime stops it at once, even
// where it is PID 1 and an unhandled SIGTERM would be ignored.
#pragma once

#include <csignal>

namespace nimbulink::util {

// From here on the two signals are blocked but while the poller waits (the
// mask it hands epoll_pwait), so that one arriving between two waits ends the
// next wait at once and no other thread (the edge's lookups, started after
// this) takes it. Before this call they end the process as always; after it,
// one that arrived meanwhile waits for the first poll. The handler only sets
// the flag that stop_requested() reads.
// Returns the mask for the poller's waits: this thread's, less the two.
sigset_t catch_stop_signals();

bool stop_requested();

// The loop's end: nothing is flushed or summarised.
[[noreturn]] void exit_stopped();

}  // namespace nimbulink::util
