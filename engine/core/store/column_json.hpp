#pragma once
// Fast readers for the JSON lists the store itself writes into text columns (the
// participants of a thread, the mailbox ids of a listing). Lists are read on every
// row of a thread list, so the common compact shape is read directly; anything
// else falls back to the general JSON parser, so no valid text is refused.
#include <string>
#include <string_view>
#include <vector>

#include "core/store/account_mail_records.hpp"

namespace velmora::columnjson {

// Both replace what `out` held with the list's elements (reusing their memory); false when the
// text is not such a list.
bool readTextList(std::string_view text, std::vector<std::string>& out);
bool readAddressList(std::string_view text, std::vector<Address>& out);

// True when `text` is such a list exactly as the JSON writer writes it (compact, "name" before
// "email", no string holding anything the writer escapes), so that it can go into an answer
// unchanged instead of being read and written again.
bool isWrittenTextList(std::string_view text);
bool isWrittenAddressList(std::string_view text);

}  // namespace velmora::columnjson
