#pragma once
// Header values as the writer puts them on the wire. Text that came from people or from
// received mail (subjects, display names, file names) can hold anything, so it is made safe
// here: control characters become blanks, so no value can end its line or the header block,
// and text that is not plain ASCII travels as RFC 2047 encoded words (UTF-8, Q encoding).
#include <string>
#include <string_view>

#include "core/mime/address_attachment_records.hpp"

namespace velmora::compose {

// The text with CR, LF, NUL and every other C0 control (and DEL) replaced by a blank, and
// any invalid UTF-8 byte replaced by U+FFFD.
std::string blankControls(std::string_view text);

// True when the text needs encoded words: it is not plain printable ASCII, or it holds "=?"
// (which a reader would take for the start of an encoded word).
bool needsEncoding(std::string_view text);

// The value of an unstructured field (Subject): as it is when plain ASCII, else encoded words.
// Either way folded so that no line passes 76 characters when it can be avoided; `nameLength`
// is the length of "Name: " in front of the first line.
std::string unstructured(std::string_view text, std::size_t nameLength);

// A display name as a phrase: atoms as they are, other ASCII quoted, anything else as
// encoded words.
std::string phrase(std::string_view name);

// "phrase <address>", or the bare address when the name is empty.
std::string mailbox(const Address& address);

// RFC 5322 atom characters.
bool isAtext(unsigned char c);

// True when the text consists of message-id characters: atom characters and dots on both
// sides of one at sign, nothing else (no blanks, quotes, brackets or controls).
bool isMessageIdText(std::string_view id);

}  // namespace velmora::compose
