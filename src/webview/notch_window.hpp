#pragma once
// The notch panel's window on X11: a borderless strip kept above other windows on every
// desktop, out of the task bar and pager, placed at the top centre of the work area of the mail
// window's monitor. It appears without taking the focus from the mail window, but accepts the
// focus when clicked, so its message field can be typed into.
#include <memory>

#include "notch/notch_panel.hpp"
#include "notch/window_host.hpp"
#include "webview/shell_app.hpp"

namespace velmora::desktop {

// The notch commands' view of the windows, over the application's GTK windows.
class GtkNotchHost : public notch::NotchWindowHost {
 public:
  explicit GtkNotchHost(ShellApp& app) : app_(app) {}

  bool exists(std::string_view label) override;
  Done show(std::string_view label) override;
  Done unminimize(std::string_view label) override;
  Done focus(std::string_view label) override;
  Done hide(std::string_view label) override;
  Outcome<bool> visible(std::string_view label) override;
  std::optional<double> innerHeight(std::string_view label) override;
  std::optional<double> scaleFactor(std::string_view label) override;
  Done showPanelWithoutFocus() override;
  Done placePanel(bool expanded, bool content) override;
  Done loadPanelPage() override;
  Done raise(std::string_view event, const std::string& payloadJson) override;

 private:
  ShellApp& app_;
};

// Builds the panel's window (hidden), places it collapsed and starts the 100 ms hover check.
Done createNotchWindow(ShellApp& app, notch::NotchPanel& panel, GtkNotchHost& host);

}  // namespace velmora::desktop
