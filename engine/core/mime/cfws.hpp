#pragma once
// Folding white space and comments between the tokens of a structured header field.
#include <cstddef>
#include <string_view>

namespace velmora {

// Moves `pos` past blanks, line breaks and comments, which may nest and hold quoted pairs.
// False when a comment never closes (`pos` is then somewhere inside it).
bool skipCfws(std::string_view s, std::size_t& pos);

}  // namespace velmora
