/*
 * Picks at most two identifiers for a reply, the root taken from the thread id and the newest
 * non-draft message's from the store, and checks both before use.
 */
#include "sync/compose/reply_references.hpp"

#include "core/store/store.hpp"
#include "sync/compose/header_text.hpp"

namespace velmora {

Result<std::vector<std::string>> replyReferences(Store& store, const std::string& threadId) {
  std::size_t slash = threadId.find('/');
  // "acc/root@host" gives "root@host"; without a slash the root is empty and fails the check
  // below.
  std::string root = slash == std::string::npos ? std::string() : threadId.substr(slash + 1);
  std::optional<std::string> newest;
  {
    auto conn = store.writer();
    auto row = conn->maybe<std::string>(
        "SELECT m.header_id FROM messages m WHERE m.thread_id = ? AND m.header_id != '' AND NOT EXISTS ("
        "SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id "
        "WHERE l.message_id = m.id AND b.role = 'drafts') ORDER BY m.date DESC LIMIT 1",
        threadId);
    if (!row) return fail(row.error());
    newest = std::move(*row);
  }
  std::vector<std::string> refs;
  if (compose::isMessageIdText(root)) refs.push_back(root);
  // Pushed last because Compose takes the final entry for In-Reply-To.
  if (newest && *newest != root && compose::isMessageIdText(*newest)) refs.push_back(*newest);
  return refs;
}

}  // namespace velmora
