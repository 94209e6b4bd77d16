/*
 * Refuses other windows at once, before any waiting, and turns the timeout into a steady-clock
 * deadline that changes to the system time cannot move.
 */
#include "commands/engine_command.hpp"

namespace velmora::desktop {

Outcome<EngineInfo> engineCommand(std::string_view callerLabel, const Readiness& ready,
                                  std::chrono::steady_clock::duration timeout) {
  if (callerLabel != kMainWindowLabel) return refuse(kOnlyMainWindowText);
  return ready.await(std::chrono::steady_clock::now() + timeout);
}

}  // namespace velmora::desktop
