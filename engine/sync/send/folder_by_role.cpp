/*
 * Reads folder rows from the store's mailboxes table, by account and role or by mailbox id. A
 * failed query passes its own error on, while a missing row becomes the not-found error.
 */
#include "sync/send/folder_by_role.hpp"

#include "core/store/store.hpp"

namespace velmora {

Result<RoleFolder> folderByRole(Store& store, const std::string& accountId, const std::string& role) {
  auto conn = store.writer();
  auto st = conn->query(
      "SELECT id, path, uid_validity FROM mailboxes WHERE account_id = ? AND role = ? AND path IS NOT NULL\n"
      "ORDER BY position LIMIT 1",
      accountId, role);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  return RoleFolder{st->text(0), st->text(1), static_cast<std::uint32_t>(st->int64(2))};
}

Result<std::uint32_t> storedUidValidity(Store& store, const std::string& mailboxId) {
  auto conn = store.writer();
  auto v = conn->maybe<std::int64_t>("SELECT uid_validity FROM mailboxes WHERE id = ?", mailboxId);
  if (!v) return fail(v.error());
  // The outer result holds a database error, the inner one whether a row came; no row must not
  // read as 0.
  if (!*v) return fail(itemNotFound());
  return static_cast<std::uint32_t>(**v);
}

}  // namespace velmora
