#pragma once
// Turns an attachment's name, which comes from a stranger's message, into a plain file name
// that cannot climb out of the folder it is saved in or hide its real extension.
#include <string>
#include <string_view>

namespace velmora {

// Longest name we create, in bytes; file systems commonly allow 255.
inline constexpr std::size_t kSafeNameMaxBytes = 200;

std::string safeName(std::string_view name);

// The extension of a file name: from its last dot to the end, dot included ("" when none).
std::string_view fileExtension(std::string_view name);

}  // namespace velmora
