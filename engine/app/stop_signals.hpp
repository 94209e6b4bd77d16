#pragma once
#include <functional>

namespace velmora {

// Keeps SIGTERM, SIGINT and SIGHUP from ending the process at once: call before any thread is
// started, so every thread inherits the blocked set.
void holdStopSignals();

// Waits for one of them on a background thread and then calls `onStop` once, so the engine runs
// its stopping steps (among them removing the agent locator) instead of vanishing.
void onStopSignal(std::function<void()> onStop);

}  // namespace velmora
