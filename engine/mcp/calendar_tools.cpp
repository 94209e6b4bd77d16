#include "mcp/calendar_tools.hpp"

namespace velmora {

namespace {

Error calendarMissing() { return problem("Google Calendar is not available in this version of the engine yet."); }

}  // namespace

Result<json::Encoded> calendarReadTool(mcpManager&, const ToolContext&, const std::string&, std::string_view) {
  return fail(calendarMissing());
}

Result<json::Encoded> prepareEventPayload(mcpManager&, const ToolContext&, std::string_view, std::string&,
                                          std::string&) {
  return fail(calendarMissing());
}

Status calendarWriteTarget(mcpManager&) { return fail(calendarMissing()); }

Result<json::Encoded> calendarWrite(mcpManager&, const ToolContext&, const std::string&, const std::string&) {
  return fail(calendarMissing());
}

}  // namespace velmora
