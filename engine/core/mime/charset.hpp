#pragma once
// Text in a declared character set turned into UTF-8 through the platform's iconv (by way
// of GMime's names for character sets).
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// True for an empty name and for the names that mean UTF-8 or its ASCII subset: such text
// is taken as it is.
bool isUtf8Charset(std::string_view charset);

// True for an empty name and for the names of ASCII: text under them that has eight-bit bytes
// says nothing of its real character set.
bool namesNoEightBitSet(std::string_view charset);

// True when iconv can convert from the character set. Answers are remembered.
bool isKnownCharset(std::string_view charset);

struct CharsetText {
  std::string text;
  bool converted = false;  // false: the set is unknown and the bytes are as they came
  bool overLimit = false;  // the UTF-8 text would pass `limit` bytes
};

// Converts to UTF-8, stopping once the output passes `limit`. Each byte that is not valid
// in the set becomes one U+FFFD. An unknown set gives the bytes unconverted.
CharsetText convertToUtf8(std::string_view bytes, std::string_view charset, std::size_t limit);

}  // namespace velmora
