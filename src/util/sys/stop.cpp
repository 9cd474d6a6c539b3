/*
 * Turns SIGTERM and SIGINT into a flag that a loop can check, keeping both blocked except under
 * the mask returned to the caller.
 */
#include "util/sys/stop.hpp"

#include <pthread.h>
#include <unistd.h>

namespace nimbulink::util {
namespace {

volatile std::sig_atomic_t stop_flag = 0;

extern "C" void on_stop_signal(int) {
  stop_flag = 1;
}

}  // namespace

sigset_t catch_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigset_t wait_mask;
  pthread_sigmask(SIG_BLOCK, &stop, &wait_mask);
  // The caller's earlier mask may already block these two, so both are removed explicitly.
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return wait_mask;
}

bool stop_requested() {
  return stop_flag != 0;
}

void exit_stopped() {
  ::_exit(0);
}

}  // namespace nimbulink::util
