#pragma once
// Content of a part whose header block is not ended by a blank line. The reader stops the
// header at the first line that is not a field and then drops the content, so the text or
// attachment would vanish; other readers keep it, and so does this one.
#include <gmime/gmime.h>

#include <string_view>

namespace velmora {

// When `part` came out without content and the raw message shows a line of content right
// under its last header field, gives the part the bytes from that line up to the next
// `boundary` delimiter (the end of `raw` when the boundary is empty). For the body of a
// single-part message, `message` is that message: its fields come before the body too.
void recoverUnseparatedContent(GMimePart* part, std::string_view raw, std::string_view boundary,
                               GMimeObject* message = nullptr);

}  // namespace velmora
