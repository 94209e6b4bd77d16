#pragma once
// The calendar side of the tools: the three calendar reads, the event proposal's check and the
// event writes, all run through the planner's calendar routes in process.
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
// Runs one of the planner's calendar routes in process on a private router; a status outside
// 200-299 is "invalid request: calendar tool could not complete", never the route's own text.
Result<nlohmann::json> callCalendarRoute(mcpManager& m, const ToolContext& ctx, std::string_view method,
                                         const std::string& target, std::string body);
// Deletes an event after checking that it still carries the entity tag the caller read.
Result<json::Encoded> deleteMCPEvent(mcpManager& m, const ToolContext& ctx, const std::string& accountId,
                                     const std::string& calendarId, const std::string& eventId,
                                     const std::string& etag, bool sendInvitations);
// Whether event writes can reach the calendar at all; checked before a write is recorded.
Status calendarWriteTarget(mcpManager& m);
// Executes an event write from its canonical arguments.
Result<json::Encoded> calendarWrite(mcpManager& m, const ToolContext& ctx, const std::string& tool,
                                    const std::string& canonical);

}  // namespace velmora
