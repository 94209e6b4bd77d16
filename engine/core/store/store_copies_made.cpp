// The copies this engine made on the server, by the UIDs the server gave them. They are what
// lets an original leave its folder: a message the store shows as the same may differ in its
// bytes, and only a copy known by its own UID is known to hold them.
#include <fmt/format.h>

#include "core/store/mail_sql.hpp"
#include "core/store/store.hpp"

namespace velmora {
namespace {

// Keeps a ledger that pairs each original message on the server with the copy made of it. A pair
// is recorded with removing at 0, the flag is set or cleared as the original's removal proceeds,
// and rows are deleted by either the copy's or the original's UID. Lookups go by original and
// target folder, or by account for pairs whose flag is set. This column order is shared by the
// insert's values and by the positions readCopy reads, so all three must change together.
constexpr const char* kColumns =
    "account_id, source_mailbox, source_validity, source_uid, copy_mailbox, copy_validity, copy_uid, removing";

// UIDs and validities are unsigned 32-bit but pass through SQLite as int64, because a value such
// as 4294967295 does not fit a signed 32-bit integer.
CopyMade readCopy(sql::Stmt& row) {
  return CopyMade{row.text(0),
                  row.text(1),
                  static_cast<std::uint32_t>(row.int64(2)),
                  static_cast<std::uint32_t>(row.int64(3)),
                  row.text(4),
                  static_cast<std::uint32_t>(row.int64(5)),
                  static_cast<std::uint32_t>(row.int64(6)),
                  row.int64(7) != 0};
}

}  // namespace

// Pairs the lists by position: sources 4, 7 with copies 90, 91 give rows 4 to 90 and 7 to 91. The
// commit is reached only after every insert succeeds. Where a row replaces an earlier one, its
// removing flag starts again at 0.
Status Store::RecordCopiesMade(const CopiesMade& made) {
  // Both lists come from one server answer; a mismatch means the answer cannot be trusted.
  if (made.sourceUids.size() != made.copyUids.size())
    return fail(invalidRequest("copied and new UID lists differ in length"));
  if (made.sourceUids.empty()) return {};
  auto tx = begin();
  if (!tx) return fail(tx.error());
  for (std::size_t i = 0; i < made.sourceUids.size(); ++i)
    if (auto r = tx->run(fmt::format("INSERT OR REPLACE INTO copies_made ({}) VALUES (?, ?, ?, ?, ?, ?, ?, 0)", kColumns),
                         made.accountId, made.sourceMailbox, static_cast<std::int64_t>(made.sourceValidity),
                         static_cast<std::int64_t>(made.sourceUids[i]), made.copyMailbox,
                         static_cast<std::int64_t>(made.copyValidity), static_cast<std::int64_t>(made.copyUids[i]));
        !r)
      return fail(r.error());
  return tx->commit();
}

// Results follow the order of sourceUids, then copy UID. A UID without a copy adds nothing and one
// with several adds several, so results can't be matched to the input by index. Validity is not
// part of the match; it comes back in each row.
Result<std::vector<CopyMade>> Store::CopiesMadeOf(const std::string& sourceMailbox,
                                                  const std::vector<std::uint32_t>& sourceUids,
                                                  const std::string& copyMailbox) {
  std::vector<CopyMade> out;
  auto conn = writer();
  for (auto uid : sourceUids) {
    auto ok = mailsql::eachRow(
        conn->query(fmt::format("SELECT {} FROM copies_made WHERE source_mailbox = ? AND source_uid = ? AND "
                                "copy_mailbox = ? ORDER BY copy_uid",
                                kColumns),
                    sourceMailbox, static_cast<std::int64_t>(uid), copyMailbox),
        [&](sql::Stmt& row) { out.push_back(readCopy(row)); });
    if (!ok) return fail(ok.error());
  }
  return out;
}

Result<std::vector<CopyMade>> Store::CopiesWithOriginalsBeingRemoved(const std::string& accountId) {
  std::vector<CopyMade> out;
  auto conn = writer();
  auto ok = mailsql::eachRow(
      conn->query(fmt::format("SELECT {} FROM copies_made WHERE account_id = ? AND removing = 1 "
                              "ORDER BY source_mailbox, copy_mailbox, source_uid",
                              kColumns),
                  accountId),
      [&](sql::Stmt& row) { out.push_back(readCopy(row)); });
  if (!ok) return fail(ok.error());
  return out;
}

// Flags every recorded copy of an original, whatever folder the copy is in. A UID with no row
// changes nothing and is not an error.
Status Store::MarkOriginalsBeingRemoved(const std::string& sourceMailbox, const std::vector<std::uint32_t>& sourceUids,
                                        bool removing) {
  if (sourceUids.empty()) return {};
  auto tx = begin();
  if (!tx) return fail(tx.error());
  for (auto uid : sourceUids)
    if (auto r = tx->run("UPDATE copies_made SET removing = ? WHERE source_mailbox = ? AND source_uid = ?",
                         removing ? 1 : 0, sourceMailbox, static_cast<std::int64_t>(uid));
        !r)
      return fail(r.error());
  return tx->commit();
}

Status Store::ForgetCopiesMade(const std::string& copyMailbox, const std::vector<std::uint32_t>& copyUids) {
  if (copyUids.empty()) return {};
  auto tx = begin();
  if (!tx) return fail(tx.error());
  for (auto uid : copyUids)
    if (auto r = tx->run("DELETE FROM copies_made WHERE copy_mailbox = ? AND copy_uid = ?", copyMailbox,
                         static_cast<std::int64_t>(uid));
        !r)
      return fail(r.error());
  return tx->commit();
}

// Matches the original's side, so if UID 4 was copied to two folders, both rows go;
// ForgetCopiesMade would remove only the row of the copy it names.
Status Store::ForgetCopiesOfOriginals(const std::string& sourceMailbox, const std::vector<std::uint32_t>& sourceUids) {
  if (sourceUids.empty()) return {};
  auto tx = begin();
  if (!tx) return fail(tx.error());
  for (auto uid : sourceUids)
    if (auto r = tx->run("DELETE FROM copies_made WHERE source_mailbox = ? AND source_uid = ?", sourceMailbox,
                         static_cast<std::int64_t>(uid));
        !r)
      return fail(r.error());
  return tx->commit();
}

}  // namespace velmora
