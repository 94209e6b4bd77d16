#pragma once
// The tool names, which are the wire protocol: matched exactly.
#include <array>
#include <string_view>

namespace velmora {

inline constexpr std::array<std::string_view, 10> kWriteTools{
    "create_task",  "update_task",  "delete_task", "create_event", "update_event",
    "delete_event", "create_draft", "update_draft", "send_email",  "delete_draft"};

inline bool isWriteTool(std::string_view name) {
  for (auto t : kWriteTools)
    if (t == name) return true;
  return false;
}

}  // namespace velmora
