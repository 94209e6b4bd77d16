/*
 * Answers three separate questions about a page's request: which operation a name means, whether a
 * window's label may use it, and whether an address may be opened. None of them calls another or
 * keeps state, so the caller has to combine them; finding a name grants nothing by itself.
 */
#include "bundle/permissions.hpp"

namespace velmora::desktop {

namespace {

struct Named {
  std::string_view name;
  ShellOperation op;
};

constexpr Named kOperations[] = {
    {"shell:listen", ShellOperation::EventListen},
    {"shell:unlisten", ShellOperation::EventUnlisten},
    {"shell:emit", ShellOperation::EventEmit},
    {"shell:open_url", ShellOperation::OpenUrl},
    {"shell:notify", ShellOperation::Notify},
    {"shell:notification_permission", ShellOperation::NotificationPermission},
    {"shell:set_badge_count", ShellOperation::SetBadgeCount},
    {"shell:set_window_theme", ShellOperation::SetWindowTheme},
    {"shell:popup_menu", ShellOperation::PopupMenu},
    {"shell:start_window_drag", ShellOperation::StartWindowDrag},
    {"shell:quit", ShellOperation::Quit},
};

}  // namespace

bool shellOperationNamed(std::string_view name, ShellOperation& op) {
  for (const auto& n : kOperations)
    if (n.name == name) {
      op = n.op;
      return true;
    }
  // `op` is left as the caller had it when no name matches, so it must not be read after false.
  return false;
}

bool permitted(std::string_view windowLabel, ShellOperation op) {
  // The mail window may use every operation the shell offers.
  if (windowLabel == "main") return true;
  // The notch panel only hears events.
  if (windowLabel == "notch") return op == ShellOperation::EventListen || op == ShellOperation::EventUnlisten;
  // A label without a rule above gets nothing, so a new window needs its own line here.
  return false;
}

bool openerUrlAllowed(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace velmora::desktop
