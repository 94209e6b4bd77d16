#pragma once
// Whether a folder name the assistant chose may be used for filing: the user must have written
// it, and it must be a plain one-line name a server can take as a path.
#include <string_view>

namespace velmora {

// True when the name is not empty, at most 255 bytes, valid UTF-8 without leading or trailing
// white space and without control characters (U+0000..U+001F, U+007F..U+009F), and occurs in
// the instruction ignoring letter case (Unicode folding, so "Счета" matches "счета").
bool validZORVIFolder(std::string_view folder, std::string_view instruction);

}  // namespace velmora
