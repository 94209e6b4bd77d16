#pragma once
// What a listed server folder is to the mail client: its role, its display name and its parent.
#include <optional>
#include <string>

#include "sync/imap/response.hpp"

namespace velmora::mailsync {

// "inbox", "sent", "drafts", "trash", "spam", "archive", or none. A special-use attribute wins;
// without one, a top-level folder's well-known name decides.
std::optional<std::string> mailboxRole(const imap::ListData& folder);
// "Inbox" for the INBOX; otherwise the last part of the path.
std::string folderName(const imap::ListData& folder);
// The path up to the last delimiter, or empty for a top-level folder.
std::string parentPath(const imap::ListData& folder);

}  // namespace velmora::mailsync
