#pragma once
#include <string>
#include <string_view>

namespace velmora {

// Turns what the user typed into a full-text query: every word becomes a quoted
// prefix term and every term must match. Quoting keeps punctuation and query
// syntax in the text from being read as operators. Empty when there are no words.
std::string ftsQuery(std::string_view text);

}  // namespace velmora
