#pragma once
// What a command or a step of the desktop program answers: a value, or a refusal text that is
// shown to the page (or written to standard error) as it is.
#include <expected>
#include <string>
#include <utility>

namespace velmora::desktop {

// A type of our own rather than a bare std::expected only so that it can be [[nodiscard]]: a
// refusal dropped unread stops the build instead of vanishing.
template <class T>
class [[nodiscard]] Outcome : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
  Outcome(std::expected<T, std::string> e) : std::expected<T, std::string>(std::move(e)) {}
};
using Done = Outcome<void>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace velmora::desktop
