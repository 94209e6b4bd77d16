#pragma once
// One spare buffer for large JSON answers. A big answer's text is written into fresh memory,
// and on this system touching fresh pages costs more than writing the text itself; handing the
// buffer back once the answer has been sent lets the next big answer reuse pages already mapped.
#include <string>

namespace velmora::json {

// An empty string carrying the capacity of the kept buffer (none when nothing is kept).
std::string takeSpareText();
// Keeps `text`'s buffer for the next taker when it is large and larger than the one kept.
void keepSpareText(std::string&& text);

}  // namespace velmora::json
