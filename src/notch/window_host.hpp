#pragma once
// What the notch commands need of the two windows and of the event channel. The desktop program
// implements it over its GTK windows; the tests use a recording fake.
#include <optional>
#include <string>
#include <string_view>

#include "base/error_text.hpp"

namespace velmora::desktop::notch {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kNotchLabel = "notch";

class NotchWindowHost {
 public:
  virtual ~NotchWindowHost() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual Done show(std::string_view label) = 0;
  virtual Done unminimize(std::string_view label) = 0;
  virtual Done focus(std::string_view label) = 0;
  virtual Done hide(std::string_view label) = 0;
  virtual Outcome<bool> visible(std::string_view label) = 0;
  // Inner height in physical pixels, and the scale factor; absent when they cannot be read.
  virtual std::optional<double> innerHeight(std::string_view label) = 0;
  virtual std::optional<double> scaleFactor(std::string_view label) = 0;
  // Puts the panel on screen without taking the focus from the window that has it; only the
  // hand-over to the user-interface thread can fail.
  virtual Done showPanelWithoutFocus() = 0;
  // Places the panel (collapsed or expanded; with content or without); only the hand-over can fail.
  virtual Done placePanel(bool expanded, bool content) = 0;
  // Has the panel's page loaded, if it is not already; only the hand-over can fail.
  virtual Done loadPanelPage() = 0;
  // Raises `event` with the JSON payload to every listener.
  virtual Done raise(std::string_view event, const std::string& payloadJson) = 0;
};

}  // namespace velmora::desktop::notch
