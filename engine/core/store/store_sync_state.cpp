// What the sync engine keeps of server folders beyond their messages: messages it leaves on the
// server (each remembered under the folder's UIDVALIDITY, so a renumbered folder forgets them
// together with its locations), and the detaching of child folders whose parent went away.
#include "core/store/store.hpp"

namespace velmora {

Status Store::SkipMessage(const std::string& mailboxId, std::uint32_t uidValidity, std::uint32_t uid,
                          const std::string& reason) {
  auto conn = writer();
  if (auto r = conn->run(
          "INSERT OR REPLACE INTO skipped_messages (mailbox_id, uid_validity, uid, reason) "
          "SELECT id, ?, ?, ? FROM mailboxes WHERE id = ?",
          static_cast<std::int64_t>(uidValidity), static_cast<std::int64_t>(uid), reason, mailboxId);
      !r)
    return fail(r.error());
  return {};
}

Result<std::unordered_set<std::uint32_t>> Store::SkippedUIDs(const std::string& mailboxId) {
  std::unordered_set<std::uint32_t> out;
  auto conn = writer();
  auto st = conn->query(
      "SELECT s.uid FROM skipped_messages s JOIN mailboxes b ON b.id = s.mailbox_id "
      "WHERE s.mailbox_id = ? AND s.uid_validity = b.uid_validity",
      mailboxId);
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.insert(static_cast<std::uint32_t>(st->int64(0)));
  }
  // Entries of an earlier numbering can never match again.
  if (auto r = conn->run(
          "DELETE FROM skipped_messages WHERE mailbox_id = ?1 AND uid_validity != "
          "(SELECT uid_validity FROM mailboxes WHERE id = ?1)",
          mailboxId);
      !r)
    return fail(r.error());
  return out;
}

Status Store::ForgetSkipped(const std::string& mailboxId, const std::vector<std::uint32_t>& uids) {
  auto conn = writer();
  for (auto uid : uids)
    if (auto r = conn->run("DELETE FROM skipped_messages WHERE mailbox_id = ? AND uid = ?", mailboxId,
                           static_cast<std::int64_t>(uid));
        !r)
      return fail(r.error());
  return {};
}

Status Store::DetachChildFolders(const std::string& mailboxId) {
  auto conn = writer();
  if (auto r = conn->run("UPDATE mailboxes SET parent_id = NULL WHERE parent_id = ?", mailboxId); !r)
    return fail(r.error());
  return {};
}

}  // namespace velmora
