#pragma once
// The desktop's own services behind the shell operations the pages may call: the system opener,
// the launcher badge, the window theme, a popup menu and window dragging.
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

// The count on the launcher entry of the program (desktops that show badges read it from the
// session bus); 0 or nothing hides it.
Done setBadgeCount(GDBusConnection* bus, const std::string& desktopId, std::optional<long long> count);

// "light", "dark", or nothing to follow the system again.
Done setWindowTheme(std::optional<std::string> theme);

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  std::string accelerator;  // shown beside the text ("CmdOrCtrl+R"); the page handles the keys
};
struct ViewPoint {
  int x = 0;  // in the web view's coordinates (the page's CSS pixels)
  int y = 0;
};
// Shows the menu with its top left corner at `at` in `view`, or at the pointer without one;
// `chosen` gets the id picked, or nothing when dismissed.
void popupMenu(GtkWindow* window, GtkWidget* view, const std::vector<MenuItem>& items, std::optional<ViewPoint> at,
               std::function<void(std::optional<std::string>)> chosen);

// The primary button's press that is still held on a window's web view, as its event gave it.
struct HeldPress {
  guint32 time = 0;
  double rootX = 0;
  double rootY = 0;
};
// Starts moving the window with the pointer, as dragging a title bar does, but only while the
// primary button of `press` is still down: a drag begun after the release would leave the window
// stuck to the pointer. Answers whether a drag began.
bool startWindowDrag(GtkWindow* window, std::optional<HeldPress> press);

}  // namespace velmora::desktop
