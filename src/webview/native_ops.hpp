#pragma once
// The desktop's own services behind the shell operations the pages may call: the system opener,
// desktop notifications, the launcher badge, the window theme, a popup menu and window dragging.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text.hpp"

namespace velmora::desktop {

// Hands an address to the user's default application for it.
Done openWithSystem(const std::string& url);

// `appName` is set once at start-up.
void initNotifications(const std::string& appName);
Done showNotification(const std::string& title, const std::string& body);

// The count on the launcher entry of the program (desktops that show badges read it from the
// session bus); 0 or nothing hides it.
Done setBadgeCount(GDBusConnection* bus, const std::string& desktopId, std::optional<long long> count);

// "light", "dark", or nothing to follow the system again.
Done setWindowTheme(std::optional<std::string> theme);

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};
// Shows the menu at the pointer; `chosen` gets the id picked, or nothing when dismissed.
void popupMenu(GtkWindow* window, const std::vector<MenuItem>& items,
               std::function<void(std::optional<std::string>)> chosen);

// Starts moving the window with the pointer, as dragging a title bar does.
Done startWindowDrag(GtkWindow* window);

}  // namespace velmora::desktop
