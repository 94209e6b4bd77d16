#pragma once
// Folder names travel in modified UTF-7 (printable ASCII as itself, "&" as "&-", everything
// else as UTF-16 in a comma-variant base64 between "&" and "-"). Names are kept in UTF-8 here.
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora::imap {

// UTF-8 to modified UTF-7. Fails on invalid UTF-8 or a NUL character. The result is always
// printable ASCII, so a folder name can never carry a line break into a command.
Result<std::string> encodeMailboxName(std::string_view utf8);

// Modified UTF-7 to UTF-8. Fails on bytes outside printable ASCII, an unterminated or
// malformed shift sequence, a shift that encodes printable ASCII, non-zero padding bits,
// unpaired surrogates and NUL.
Result<std::string> decodeMailboxName(std::string_view mutf7);

}  // namespace velmora::imap
