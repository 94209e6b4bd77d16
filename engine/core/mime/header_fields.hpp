#pragma once
// Reading header fields of a GMime object: the first field of a name, its raw value
// unfolded, and its text with encoded words decoded.
#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The first field of that name (any letter case), or null.
GMimeHeader* firstHeader(GMimeObject* object, const char* name);

// A raw value with its line folding removed and blanks trimmed at both ends.
std::string unfoldHeaderValue(std::string_view raw);

// The unfolded raw value of the first field of that name, or nothing when absent.
std::optional<std::string> rawHeaderValue(GMimeObject* object, const char* name);

// The field's text with encoded words decoded. When one of them names a character set
// that cannot be converted, the raw text instead, so nothing is silently lost. Always
// valid UTF-8.
std::string decodedHeaderText(GMimeHeader* header);

// The same for a raw value already unfolded, as headerBlockField gives it.
std::string decodedHeaderText(std::string_view unfolded);

// The unfolded value of the first field of that name in a header block (the header
// section of a message as text), or nothing.
std::optional<std::string> headerBlockField(std::string_view block, std::string_view name);

}  // namespace velmora
