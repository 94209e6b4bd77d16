// Accounts and their folders: creation with the local Starred entry, settings,
// deletion, and the folder upsert of synchronisation.
#include <nlohmann/json.hpp>

#include "core/store/mail_queries.hpp"
#include "core/store/sql_rows.hpp"

namespace velmora::mailread {

using sqlrows::Arg;
using sqlrows::exec;
using sqlrows::Stmt;

// BEGIN IMMEDIATE takes SQLite's write lock before the work reads anything, so what the work looks
// up still holds when it writes. When the begin fails, the work is not run at all. The work must
// not call this function again on the same connection, because SQLite refuses a BEGIN inside an
// open transaction.
Status inTransaction(sqlite3* db, const std::function<Status()>& work) {
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return begun;
  Status done = work();
  // A failed COMMIT can leave the transaction open, so it takes the same rollback path as failed
  // work; otherwise the next BEGIN on this connection would be refused.
  if (done) done = exec(db, "COMMIT");
  if (!done) {
    // The rollback's own failure adds nothing: the work's error is the one to report.
    (void)exec(db, "ROLLBACK");
    return done;
  }
  return {};
}

namespace {

// Positions are global across accounts: each new row goes after every existing one.
const char* const kNextMailboxPosition = "(SELECT COALESCE(MAX(position) + 1, 0) FROM mailboxes)";

}  // namespace

// Both inserts share one transaction, so an account is not stored without its Starred entry. The
// position comes from a subquery, which is why ten columns take nine bound values: with positions
// 0, 1 and 2 stored the new account gets 3, and in an empty table MAX is NULL and COALESCE gives
// 0.
Status createAccount(sqlite3* db, const Account& account, const AccountSettings& settings) {
  return inTransaction(db, [&]() -> Status {
    auto inserted = exec(db,
                         "INSERT INTO accounts (id, name, email, provider, color, position, username, imap, "
                         "smtp, auth_type) VALUES (?, ?, ?, ?, ?, (SELECT COALESCE(MAX(position) + 1, 0) "
                         "FROM accounts), ?, ?, ?, ?)",
                         {account.id, account.name, account.email, account.provider, account.color,
                          settings.username, columnJSON(settings.imap), columnJSON(settings.smtp),
                          settings.authType});
    if (!inserted) return inserted;
    // The id joins with a colon where server folders join with a slash, so for account "a1" the
    // entry "a1:starred" stays apart from a server folder named "starred", which is "a1/starred".
    // Its path is NULL because no server folder stands behind it.
    return exec(db,
                std::string("INSERT INTO mailboxes (id, account_id, name, role, parent_id, position, path) "
                            "VALUES (?, ?, 'Starred', 'starred', NULL, ") +
                    kNextMailboxPosition + ", NULL)",
                {account.id + ":starred", account.id});
  });
}

Result<AccountSettings> accountSettings(sqlite3* db, const std::string& accountId) {
  auto st = Stmt::prepare(db, "SELECT name, email, username, imap, smtp, auth_type FROM accounts WHERE id = ?",
                          {accountId});
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  AccountSettings s;
  s.name = st->text(0);
  s.email = st->text(1);
  s.username = st->text(2);
  s.authType = st->text(5);
  // Pairs each JSON column with the settings member it fills; the column numbers follow the
  // SELECT's order, so reordering the query means changing them here too.
  for (auto [col, server] : {std::pair{3, &s.imap}, std::pair{4, &s.smtp}}) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
    // becomes an ordinary error below.
    auto parsed = nlohmann::json::parse(st->text(col), nullptr, false);
    if (parsed.is_discarded() || !fromJSON(parsed, *server))
      return fail(Error{"account " + accountId + ": stored server settings are not valid JSON"});
  }
  return s;
}

Status deleteAccount(sqlite3* db, const std::string& accountId) {
  if (auto done = exec(db, "DELETE FROM accounts WHERE id = ?", {accountId}); !done) return done;
  // A DELETE that matches no row still succeeds in SQL, so the change count is what tells an
  // unknown id. It must be read before another write on this connection replaces it.
  if (sqlrows::changes(db) == 0) return fail(itemNotFound());
  return {};
}

Result<std::vector<std::string>> imapAccounts(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT id FROM accounts WHERE provider = 'imap' ORDER BY position");
  if (!st) return fail(st.error());
  std::vector<std::string> ids;
  // A step has three outcomes: an error, false once the rows are used up, and true with a row to
  // read. No matching accounts gives an empty list, not an error.
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    ids.push_back(st->text(0));
  }
}

namespace {

// The stored parent folder's id, or NULL when the parent is not stored (yet).
Result<Arg> storedParent(sqlite3* db, const std::string& accountId, const std::string& parentPath) {
  // An empty parent path means a top-level folder.
  if (parentPath.empty()) return Arg(nullptr);
  // The id is built just as upsertMailbox and upsertContainer build theirs; a change to the format
  // has to be made in all three.
  std::string parentId = accountId + "/" + parentPath;
  auto st = Stmt::prepare(db, "SELECT 1 FROM mailboxes WHERE id = ?", {parentId});
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // A child that arrives before its parent is stored with a NULL parent. The next upsert of the
  // child finds the parent, sees that parent_id differs and links the two.
  return *row ? Arg(parentId) : Arg(nullptr);
}

}  // namespace

Result<std::string> upsertMailbox(sqlite3* db, const std::string& accountId, const std::string& path,
                                  const std::string& name, const std::optional<std::string>& role,
                                  const std::string& parentPath, std::uint32_t uidValidity) {
  std::string id = accountId + "/" + path;
  Status done = inTransaction(db, [&]() -> Status {
    auto found = storedParent(db, accountId, parentPath);
    if (!found) return fail(found.error());
    Arg parent = *found;
    Arg roleArg = role ? Arg(*role) : Arg(nullptr);
    // IS is used because role and parent may be NULL: NULL = NULL yields NULL, which would read as
    // "different" and cause a write on every pass. The selectable test makes a former container
    // count as changed.
    auto st = Stmt::prepare(db,
                            "SELECT uid_validity, name IS ? AND role IS ? AND parent_id IS ? AND selectable = 1 "
                            "FROM mailboxes WHERE id = ?",
                            {name, roleArg, parent, id});
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) {
      return exec(db,
                  std::string("INSERT INTO mailboxes (id, account_id, name, role, parent_id, position, path, "
                              "uid_validity) VALUES (?, ?, ?, ?, ?, ") +
                      kNextMailboxPosition + ", ?, ?)",
                  {id, accountId, name, roleArg, parent, path, static_cast<std::int64_t>(uidValidity)});
    }
    // Every pass names each folder it looks at; a folder that is as stored costs no write.
    bool sameValidity = static_cast<std::uint32_t>(st->integer(0)) == uidValidity;
    // UIDVALIDITY is compared apart from the other columns because a difference there also has to
    // clear the stored UIDs.
    if (sameValidity && st->integer(1) != 0) return Status{};
    if (!sameValidity) {
      // The server renumbered the folder: every UID we knew there is meaningless now.
      if (auto cleared = exec(db, "DELETE FROM message_locations WHERE mailbox_id = ?", {id}); !cleared)
        return cleared;
    }
    // The new UIDVALIDITY is committed together with the clearing above. If only the number were
    // saved, old UIDs would pass as known under the new numbering.
    return exec(db,
                "UPDATE mailboxes SET name = ?, role = ?, parent_id = ?, uid_validity = ?, selectable = 1 WHERE id = ?",
                {name, roleArg, parent, static_cast<std::int64_t>(uidValidity), id});
  });
  if (!done) return fail(done.error());
  return id;
}

// Works like upsertMailbox, but the row has no role and is not selectable. UIDVALIDITY is set to
// 0, so if the folder later holds mail under, say, 17, upsertMailbox sees 0 against 17, clears its
// locations and makes it selectable again.
Result<bool> upsertContainer(sqlite3* db, const std::string& accountId, const std::string& path,
                             const std::string& name, const std::string& parentPath) {
  std::string id = accountId + "/" + path;
  bool changed = false;
  Status done = inTransaction(db, [&]() -> Status {
    auto found = storedParent(db, accountId, parentPath);
    if (!found) return fail(found.error());
    Arg parent = *found;
    auto st = Stmt::prepare(db,
                            "SELECT name IS ? AND role IS NULL AND parent_id IS ? AND selectable = 0 FROM mailboxes "
                            "WHERE id = ?",
                            {name, parent, id});
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row && st->integer(0) != 0) return Status{};
    // Set before the write is tried; if the write fails, the caller gets the error and not this
    // value.
    changed = true;
    if (!*row) {
      return exec(db,
                  std::string("INSERT INTO mailboxes (id, account_id, name, role, parent_id, position, path, "
                              "uid_validity, selectable) VALUES (?, ?, ?, NULL, ?, ") +
                      kNextMailboxPosition + ", ?, 0, 0)",
                  {id, accountId, name, parent, path});
    }
    // Its status is forgotten with its mail: should it hold mail again, it is read anew.
    return exec(db,
                "UPDATE mailboxes SET name = ?, role = NULL, parent_id = ?, uid_validity = 0, selectable = 0, "
                "status = '', modseq = 0 WHERE id = ?",
                {name, parent, id});
  });
  if (!done) return fail(done.error());
  return changed;
}

// An unknown mailbox gives an empty set, as does one whose locations upsertMailbox has just
// cleared.
Result<std::unordered_set<std::uint32_t>> knownUIDs(sqlite3* db, const std::string& mailboxId) {
  auto st = Stmt::prepare(db, "SELECT uid FROM message_locations WHERE mailbox_id = ?", {mailboxId});
  if (!st) return fail(st.error());
  std::unordered_set<std::uint32_t> uids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return uids;
    uids.insert(static_cast<std::uint32_t>(st->integer(0)));
  }
}

Result<std::map<std::uint32_t, std::pair<bool, bool>>> locationFlags(sqlite3* db, const std::string& mailboxId) {
  auto st = Stmt::prepare(db, "SELECT uid, seen, flagged FROM message_locations WHERE mailbox_id = ?", {mailboxId});
  if (!st) return fail(st.error());
  std::map<std::uint32_t, std::pair<bool, bool>> flags;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return flags;
    flags[static_cast<std::uint32_t>(st->integer(0))] = {st->integer(1) != 0, st->integer(2) != 0};
  }
}

}  // namespace velmora::mailread
