#pragma once
// Plain text from an HTML body, for messages that come without a plain part and for the
// list preview of such messages.
#include <string>
#include <string_view>

namespace velmora {

// Drops script, style and head elements, turns line breaks and the ends of block elements
// into line feeds, drops every other tag, decodes character references (a decoded "<b>"
// stays text), collapses white space within lines and keeps at most one empty line in a
// row. Invalid UTF-8 bytes come out as U+FFFD each.
std::string htmlToText(std::string_view html);

}  // namespace velmora
