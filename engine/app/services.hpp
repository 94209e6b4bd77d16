#pragma once
// The long-lived services the engine builds at start: the planner and the protocol service.
#include "mcp/mcp_manager.hpp"
#include "mcp/stdio/stdio_server.hpp"
#include "planner/planner.hpp"

namespace velmora {

// The hosted assistant service's connector endpoints.
inline constexpr const char* kHostedServiceBase = "https://api.brisel.app";

}  // namespace velmora
