#pragma once
// The accelerator text a page gives a menu item ("CmdOrCtrl+Shift+R", "Backspace"), read into
// the keys it names, so the native menu can show them beside the item.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

struct MenuAccelerator {
  bool control = false;  // "Ctrl", "Control", "CmdOrCtrl", "CommandOrControl": Control on this system
  bool shift = false;
  bool alt = false;
  std::string key;  // a single character in lower case, or a key name ("Backspace", "F10")
};

// Nothing for an empty text, an unknown modifier, a missing key or a key given twice.
std::optional<MenuAccelerator> parseMenuAccelerator(std::string_view text);

}  // namespace velmora::desktop
