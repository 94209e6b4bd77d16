#pragma once
// The calendar side of the tools: the three calendar reads and the event proposal's check, run
// through the planner's calendar routes in process. The event writes are in writes/calendar_writes.hpp.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "mcp/mcp_manager.hpp"

namespace velmora {

Result<json::Encoded> calendarReadTool(mcpManager& m, const ToolContext& ctx, const std::string& name,
                                       std::string_view arguments);
// Checks that the event's calendar is writable and gives the payload of an event proposal.
Result<json::Encoded> prepareEventPayload(mcpManager& m, const ToolContext& ctx, std::string_view arguments,
                                          std::string& accountId, std::string& title);
}  // namespace velmora
