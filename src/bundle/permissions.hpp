#pragma once
// What each window's pages may call of the shell itself (the operations beside the program's own
// commands). Everything not granted here is refused; no window may start processes.
#include <string_view>

namespace velmora::desktop {

enum class ShellOperation {
  EventListen,
  EventUnlisten,
  EventEmit,
  OpenUrl,
  Notify,
  NotificationPermission,
  SetBadgeCount,
  SetWindowTheme,
  PopupMenu,
  StartWindowDrag,
  // Quits as Ctrl+Q does, the page's own quit tasks included.
  Quit,
};

// The operation a page calls by name ("shell:open_url" ...), or nothing for another name.
bool shellOperationNamed(std::string_view name, ShellOperation& op);

bool permitted(std::string_view windowLabel, ShellOperation op);

// The opener hands on only web addresses: "https://*" and "http://*".
bool openerUrlAllowed(std::string_view url);

inline constexpr const char* kRefusedOperationText = "This window is not allowed to do that.";
inline constexpr const char* kRefusedUrlText = "Only web addresses can be opened.";

}  // namespace velmora::desktop
