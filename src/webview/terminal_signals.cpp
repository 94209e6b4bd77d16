/*
 * Turns SIGINT and SIGHUP into plain calls on one detached thread, which must inherit the block to
 * receive them through sigwait.
 */
#include "webview/terminal_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace velmora::desktop {

namespace {

sigset_t terminalSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The thread that waits for the signals; set before the handler that names it is installed.
pthread_t waiter;

// Async-signal-safe; the signal stays pending on the waiter, which has it blocked, until sigwait
// takes it.
void passToWaiter(int sig) { pthread_kill(waiter, sig); }

}  // namespace

void holdTerminalSignals() {
  sigset_t set = terminalSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onTerminalSignal(std::function<void(int)> onSignal) {
  std::thread thread([onSignal = std::move(onSignal)] {
    sigset_t set = terminalSignals();
    for (;;) {
      int received = 0;
      if (sigwait(&set, &received) == 0) onSignal(received);
    }
  });
  // Read before detach, after which the object no longer names the thread.
  waiter = thread.native_handle();
  thread.detach();
  struct sigaction pass {};
  pass.sa_handler = passToWaiter;
  sigemptyset(&pass.sa_mask);
  // Restartable system calls interrupted by the handler resume instead of failing with EINTR.
  pass.sa_flags = SA_RESTART;
  sigaction(SIGINT, &pass, nullptr);
  sigaction(SIGHUP, &pass, nullptr);
}

}  // namespace velmora::desktop
