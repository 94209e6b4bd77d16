#pragma once
// Plain text from an HTML body, for messages that come without a plain part and for the
// list preview of such messages.
#include <string>
#include <string_view>

namespace velmora {

// Text as the page would show it: script, style, head and title elements and comments go
// with their content, and attribute values are never text (a "<p>" inside a quoted value is no
// markup). Line breaks and the ends of blocks such as paragraphs, list items and table rows
// become line feeds; the other tags of blocks and table cells become a blank, so that cells
// and blocks shown apart stay apart; inline tags join the text beside them. Character
// references are decoded last (a decoded "<b>" stays text), white space is collapsed within
// lines and at most one empty line is kept in a row. Invalid UTF-8 bytes come out as U+FFFD.
std::string htmlToText(std::string_view html);

}  // namespace velmora
