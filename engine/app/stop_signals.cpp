/*
 * Turns stop signals into a plain call on a waiting thread, free of the limits on signal handlers.
 */
#include "app/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace velmora {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void holdStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onStopSignal(std::function<void()> onStop) {
  std::thread([onStop = std::move(onStop)] {
    sigset_t set = stopSet();
    int received = 0;
    // sigwait needs the signals blocked, which this thread inherits if holdStopSignals ran first.
    while (sigwait(&set, &received) != 0) {
    }
    onStop();
  }).detach();
}

}  // namespace velmora
