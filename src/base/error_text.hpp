#pragma once
// What a command or a step of the desktop program answers: a value, or a refusal text that is
// shown to the page (or written to standard error) as it is.
#include <expected>
#include <string>

namespace velmora::desktop {

template <class T>
using Outcome = std::expected<T, std::string>;
using Done = std::expected<void, std::string>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace velmora::desktop
