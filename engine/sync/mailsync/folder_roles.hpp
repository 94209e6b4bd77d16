#pragma once
// What a listed server folder is to the mail client: its role, its display name and its parent.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/imap/response.hpp"

namespace velmora::mailsync {

// "inbox", "sent", "drafts", "trash", "spam", "archive", or none. A special-use attribute wins;
// without one, the well-known name of a folder at the top decides, or of one directly below a
// personal namespace's prefix (`personal`, as the server named them): servers that keep every
// folder below "INBOX." list their Sent and Trash there. A server that names no personal
// namespace is taken to keep folders below the INBOX when it lists some there. A name gives
// none of the roles in `marked`: where the server marks a folder of that role, drafts and sent
// mail go there, where the user's other mail apps look, not to an old folder of that name.
std::optional<std::string> mailboxRole(const imap::ListData& folder,
                                       const std::vector<imap::NamespaceEntry>& personal,
                                       const std::set<std::string>& marked = {});
// The roles that special-use attributes give folders of the listing; `holdsMail` says which
// entries are folders the account keeps.
std::set<std::string> markedRoles(const std::vector<imap::ListData>& listing,
                                  const std::function<bool(const imap::ListData&)>& holdsMail);
// "Inbox" for the INBOX; otherwise the last part of the path.
std::string folderName(const imap::ListData& folder);
// The path up to the last delimiter, or empty for a top-level folder.
std::string parentPath(const imap::ListData& folder);

}  // namespace velmora::mailsync
