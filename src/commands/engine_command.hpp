#pragma once
// The `engine` command: only the mail window gets the engine's address and token, and it waits
// for the engine to become ready for at most ENGINE_READY_TIMEOUT.
#include <chrono>
#include <string_view>

#include "base/error_text.hpp"
#include "engine_child/engine_info.hpp"
#include "engine_child/readiness.hpp"

namespace velmora::desktop {

inline constexpr std::chrono::seconds kEngineReadyTimeout{45};
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kOnlyMainWindowText = "Only the main mail window can access the engine.";

// Blocks up to `timeout`; run it off the user-interface thread.
Outcome<EngineInfo> engineCommand(std::string_view callerLabel, const Readiness& ready,
                                  std::chrono::steady_clock::duration timeout = kEngineReadyTimeout);

}  // namespace velmora::desktop
