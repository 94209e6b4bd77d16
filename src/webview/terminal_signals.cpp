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

}  // namespace

void holdTerminalSignals() {
  sigset_t set = terminalSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void onTerminalSignal(std::function<void()> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = terminalSignals();
    for (;;) {
      int received = 0;
      if (sigwait(&set, &received) == 0) onSignal();
    }
  }).detach();
}

}  // namespace velmora::desktop
