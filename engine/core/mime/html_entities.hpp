#pragma once
// Character references of HTML decoded the way a browser decodes them in text: the whole
// named table of HTML5, the legacy names that work without ";", numeric references with
// or without ";", C1 numbers mapped as windows-1252 and impossible numbers as U+FFFD.
#include <string>
#include <string_view>

namespace velmora {

// Decodes every character reference of the text. Anything that is not a reference stays
// as it is, so a lone "&" survives.
std::string decodeHtmlEntities(std::string_view text);

// The replacement of one named reference as listed in the table ("amp;" or the legacy
// "amp"), or nothing when the name is not in the table.
std::string_view lookupHtmlEntity(std::string_view name);

}  // namespace velmora
