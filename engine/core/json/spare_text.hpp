#pragma once
// One spare buffer for large JSON answers. A big answer's text is written into fresh memory,
// and on this system touching fresh pages costs more than writing the text itself; handing the
// buffer back once the answer has been sent lets the next big answer reuse pages already mapped.
// Only buffers up to a bounded size are kept; larger ones are freed, unless an answer asked
// again and again (the thread list) raised the bound to its own size.
#include <string>

namespace velmora::json {

// An empty string carrying the capacity of the kept buffer (none when nothing is kept).
std::string takeSpareText();
// Keeps `text`'s buffer for the next taker when it is large, within the bound, and larger than
// the one kept; otherwise frees it.
void keepSpareText(std::string&& text);
// Raises the bound on the kept buffer to `capacity` when that is larger; it never falls.
void keepSpareTextUpTo(std::size_t capacity);

}  // namespace velmora::json
