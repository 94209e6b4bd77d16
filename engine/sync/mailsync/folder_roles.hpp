#pragma once
// What a listed server folder is to the mail client: its role, its display name and its parent.
#include <optional>
#include <string>
#include <vector>

#include "sync/imap/response.hpp"

namespace velmora::mailsync {

// "inbox", "sent", "drafts", "trash", "spam", "archive", or none. A special-use attribute wins;
// without one, the well-known name of a folder at the top decides, or of one directly below a
// personal namespace's prefix (`personal`, as the server named them): servers that keep every
// folder below "INBOX." list their Sent and Trash there. A server that names no personal
// namespace is taken to keep folders below the INBOX when it lists some there.
std::optional<std::string> mailboxRole(const imap::ListData& folder,
                                       const std::vector<imap::NamespaceEntry>& personal);
// "Inbox" for the INBOX; otherwise the last part of the path.
std::string folderName(const imap::ListData& folder);
// The path up to the last delimiter, or empty for a top-level folder.
std::string parentPath(const imap::ListData& folder);

}  // namespace velmora::mailsync
