// Where each message lies on the server, and the thread state derived from it.
#include <map>
#include <set>

#include "core/json/writer.hpp"
#include "core/store/mail_threads.hpp"
#include "core/store/store.hpp"

namespace velmora {
namespace {

using mailsql::eachRow;

// The thread of the message stored at (mailbox, uid), if there is such a copy.
Result<std::optional<std::string>> threadAt(mailsql::Queries& db, const std::string& mailboxId, std::uint32_t uid) {
  return db.maybe<std::string>(
      "SELECT m.thread_id FROM message_locations l JOIN messages m ON m.id = l.message_id WHERE l.mailbox_id = ? AND "
      "l.uid = ?",
      mailboxId, static_cast<std::int64_t>(uid));
}

// The thread's unread and starred marks as its copies now say; the row is written only where one
// of them changes.
Status syncMarks(mailsql::Queries& db, const std::string& threadId) {
  if (auto r = db.run(
          "UPDATE threads SET unread = now.unread, starred = now.starred FROM (SELECT "
          "EXISTS(SELECT 1 FROM message_locations l JOIN messages m ON m.id = l.message_id "
          "WHERE m.thread_id = ?1 AND l.seen = 0) AS unread, "
          "EXISTS(SELECT 1 FROM message_locations l JOIN messages m ON m.id = l.message_id "
          "WHERE m.thread_id = ?1 AND l.flagged = 1) AS starred) AS now "
          "WHERE threads.id = ?1 AND (threads.unread IS NOT now.unread OR threads.starred IS NOT now.starred)",
          threadId);
      !r)
    return fail(r.error());
  return {};
}

Status syncAll(mailsql::Queries& q, const std::set<std::string>& threads) {
  for (const auto& id : threads)
    if (auto ok = mailthreads::sync(q, id); !ok) return ok;
  return {};
}

}  // namespace

Status Store::syncThread(Tx& tx, const std::string& threadId) {
  mailsql::Queries q(tx.db());
  return mailthreads::sync(q, threadId);
}

Status mailthreads::syncAndRefresh(mailsql::Queries& q, const std::string& threadId) {
  if (auto ok = sync(q, threadId); !ok) return ok;
  return refreshIfPresent(q, threadId);
}

Status mailthreads::refreshIfPresent(mailsql::Queries& q, const std::string& threadId, Rows rows) {
  auto exists = q.one<bool>("SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?)", threadId);
  if (!exists) return fail(exists.error());
  if (!*exists) return {};
  return refresh(q, threadId, rows);
}

Status mailthreads::sync(mailsql::Queries& db, const std::string& threadId) {
  auto messages = db.one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE thread_id = ?", threadId);
  if (!messages) return fail(messages.error());
  if (*messages == 0) {
    auto r = db.run("DELETE FROM threads WHERE id = ?", threadId);
    if (!r) return fail(r.error());
    return {};
  }
  auto located = db.one<bool>(
      "SELECT EXISTS(SELECT 1 FROM message_locations l JOIN messages m ON m.id = l.message_id WHERE m.thread_id = ?)",
      threadId);
  if (!located) return fail(located.error());
  if (!*located) return {};  // local-only, or every copy vanished and pruning has not run yet
  auto pending = mailsql::hasPendingChange(db, threadId);
  if (!pending) return fail(pending.error());
  if (*pending) return {};

  if (auto marked = syncMarks(db, threadId); !marked) return marked;
  if (auto r = db.run(
          "DELETE FROM thread_mailboxes WHERE thread_id = ?1 AND mailbox_id NOT IN (SELECT l.mailbox_id FROM "
          "message_locations l JOIN messages m ON m.id = l.message_id WHERE m.thread_id = ?1)",
          threadId);
      !r)
    return fail(r.error());
  if (auto r = db.run(
          "INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) SELECT DISTINCT ?1, l.mailbox_id FROM "
          "message_locations l JOIN messages m ON m.id = l.message_id WHERE m.thread_id = ?1",
          threadId);
      !r)
    return fail(r.error());
  return {};
}

Status mailthreads::syncMany(mailsql::Queries& db, const std::vector<std::string>& threadIds) {
  if (threadIds.empty()) return {};
  if (threadIds.size() == 1) return sync(db, threadIds.front());
  // sync, one statement per step for all the threads (?1, a JSON array of their ids) instead of
  // one per step and thread: a large group of finished changes costs a handful of statements.
  // Each step touches only the rows of its own thread, so doing one step for all before the
  // next ends as doing every step per thread would.
  json::Writer w;
  w.beginArray();
  for (const auto& id : threadIds) w.string(id);
  w.endArray();
  const std::string& ids = w.text();
  // A thread that has a copy on the server and no change waiting: its marks and folders follow
  // the copies.
  static constexpr std::string_view kFollowing =
      "(SELECT s.value FROM json_each(?1) s WHERE EXISTS(SELECT 1 FROM message_locations l JOIN messages m ON m.id "
      "= l.message_id WHERE m.thread_id = s.value) AND NOT EXISTS(SELECT 1 FROM pending_changes p WHERE "
      "p.thread_id = s.value))";
  static const std::string kMarks =
      "UPDATE threads SET unread = now.unread, starred = now.starred FROM (SELECT f.value AS id, "
      "EXISTS(SELECT 1 FROM message_locations l JOIN messages m ON m.id = l.message_id "
      "WHERE m.thread_id = f.value AND l.seen = 0) AS unread, "
      "EXISTS(SELECT 1 FROM message_locations l JOIN messages m ON m.id = l.message_id "
      "WHERE m.thread_id = f.value AND l.flagged = 1) AS starred FROM " +
      std::string(kFollowing) +
      " AS f) AS now WHERE threads.id = now.id AND (threads.unread IS NOT now.unread OR threads.starred IS NOT "
      "now.starred)";
  static const std::string kUnlist =
      "DELETE FROM thread_mailboxes WHERE thread_id IN " + std::string(kFollowing) +
      " AND NOT EXISTS (SELECT 1 FROM messages m CROSS JOIN message_locations l ON l.message_id = m.id "
      "WHERE m.thread_id = thread_mailboxes.thread_id AND l.mailbox_id = thread_mailboxes.mailbox_id)";
  static const std::string kList =
      "INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) SELECT DISTINCT f.value, l.mailbox_id FROM " +
      std::string(kFollowing) +
      " AS f CROSS JOIN messages m ON m.thread_id = f.value JOIN message_locations l ON l.message_id = m.id";
  if (auto r = db.run("DELETE FROM threads WHERE id IN (SELECT value FROM json_each(?1)) AND NOT EXISTS (SELECT 1 "
                      "FROM messages WHERE thread_id = threads.id)",
                      ids);
      !r)
    return fail(r.error());
  for (const auto* step : {&kMarks, &kUnlist, &kList})
    if (auto r = db.run(*step, ids); !r) return fail(r.error());
  return {};
}

// A change of flags alone leaves a thread's folders as they are and cannot empty it: only its
// unread and starred marks follow.
Status mailthreads::syncFlags(mailsql::Queries& db, const std::string& threadId) {
  auto pending = mailsql::hasPendingChange(db, threadId);
  if (!pending) return fail(pending.error());
  if (*pending) return {};
  return syncMarks(db, threadId);
}

Status Store::SetLocationFlags(const std::string& mailboxId,
                               const std::map<std::uint32_t, std::pair<bool, bool>>& flags) {
  if (flags.empty()) return {};
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  std::set<std::string> noted;
  for (const auto& [uid, pair] : flags) {
    auto changed = db.run(
        "UPDATE message_locations SET seen = ?, flagged = ? WHERE mailbox_id = ? AND uid = ? AND (seen != ? OR "
        "flagged != ?)",
        pair.first, pair.second, mailboxId, static_cast<std::int64_t>(uid), pair.first, pair.second);
    if (!changed) return fail(changed.error());
    if (*changed == 0) continue;
    auto thread = threadAt(db, mailboxId, uid);
    if (!thread) return fail(thread.error());
    if (*thread) noted.insert(**thread);
  }
  for (const auto& id : noted)
    if (auto ok = mailthreads::syncFlags(db, id); !ok) return ok;
  return tx->commit();
}

Status Store::RemoveLocations(const std::string& mailboxId, const std::vector<std::uint32_t>& uids) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  std::set<std::string> noted;
  for (auto uid : uids) {
    auto thread = threadAt(db, mailboxId, uid);
    if (!thread) return fail(thread.error());
    if (!*thread) continue;
    if (auto r = db.run("DELETE FROM message_locations WHERE mailbox_id = ? AND uid = ?", mailboxId,
                        static_cast<std::int64_t>(uid));
        !r)
      return fail(r.error());
    noted.insert(**thread);
  }
  if (auto ok = syncAll(db, noted); !ok) return ok;
  return tx->commit();
}

Status Store::MoveLocations(const std::string& fromMailbox, const std::vector<std::uint32_t>& uids,
                            const std::string& toMailbox, const std::vector<std::uint32_t>& newUids) {
  // Both lists come from one server answer; a mismatch means the answer cannot be trusted.
  if (uids.size() != newUids.size()) return fail(invalidRequest("moved and new UID lists differ in length"));
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  std::set<std::string> noted;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    auto thread = threadAt(db, fromMailbox, uids[i]);
    if (!thread) return fail(thread.error());
    if (!*thread) continue;
    if (auto r = db.run("DELETE FROM message_locations WHERE mailbox_id = ? AND uid = ?", toMailbox,
                        static_cast<std::int64_t>(newUids[i]));
        !r)
      return fail(r.error());
    if (auto r = db.run("UPDATE message_locations SET mailbox_id = ?, uid = ? WHERE mailbox_id = ? AND uid = ?",
                        toMailbox, static_cast<std::int64_t>(newUids[i]), fromMailbox,
                        static_cast<std::int64_t>(uids[i]));
        !r)
      return fail(r.error());
    noted.insert(**thread);
  }
  if (auto ok = syncAll(db, noted); !ok) return ok;
  return tx->commit();
}

namespace {

// Deletes the messages the statement gives that have no server copy left, then settles their
// threads: gone when empty, otherwise flags, listings, summary and search row from what remains.
Status pruneWith(mailsql::Queries& db, std::string_view deleteSql, const std::string& accountId) {
  std::set<std::string> noted;
  auto gone = eachRow(db.query(deleteSql, accountId), [&](sql::Stmt& row) { noted.insert(row.text(0)); });
  if (!gone) return gone;
  for (const auto& id : noted)
    if (auto ok = mailthreads::syncAndRefresh(db, id); !ok) return ok;
  return {};
}

}  // namespace

Status Store::Prune(const std::string& accountId) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  // Only a message that lost a copy since the last prune can have none left. Message ids begin
  // with their account's id and a slash.
  if (auto ok = pruneWith(db,
                          "DELETE FROM messages WHERE id IN (SELECT message_id FROM prune_candidates "
                          "WHERE substr(message_id, 1, length(?1) + 1) = ?1 || '/') "
                          "AND thread_id IN (SELECT id FROM threads WHERE account_id = ?1) "
                          "AND NOT EXISTS (SELECT 1 FROM message_locations l WHERE l.message_id = messages.id) "
                          "RETURNING thread_id",
                          accountId);
      !ok)
    return ok;
  if (auto r = db.run("DELETE FROM prune_candidates WHERE substr(message_id, 1, length(?1) + 1) = ?1 || '/' "
                      "OR NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = prune_candidates.message_id)",
                      accountId);
      !r)
    return fail(r.error());
  return tx->commit();
}

Status Store::PruneAll(const std::string& accountId) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  if (auto ok = pruneWith(db,
                          "DELETE FROM messages WHERE thread_id IN (SELECT id FROM threads WHERE account_id = ?) "
                          "AND NOT EXISTS (SELECT 1 FROM message_locations l WHERE l.message_id = messages.id) "
                          "RETURNING thread_id",
                          accountId);
      !ok)
    return ok;
  return tx->commit();
}

Status Store::MarkLocations(const std::string& mailboxId, const std::vector<std::uint32_t>& uids,
                            const std::string& kind, bool value) {
  // The column name is chosen here from two fixed texts, never taken from the caller. One
  // statement over the UIDs as a JSON array, so a large group of copies costs one statement and
  // one commit rather than one of each per copy.
  std::string_view sqlText;
  if (kind == "seen")
    sqlText = "UPDATE message_locations SET seen = ?1 WHERE mailbox_id = ?2 AND uid IN (SELECT value FROM json_each(?3))";
  else if (kind == "flagged")
    sqlText =
        "UPDATE message_locations SET flagged = ?1 WHERE mailbox_id = ?2 AND uid IN (SELECT value FROM json_each(?3))";
  else
    return {};
  if (uids.empty()) return {};
  json::Writer w;
  w.beginArray();
  for (auto uid : uids) w.unsignedInteger(uid);
  w.endArray();
  auto conn = writer();
  if (auto r = conn->run(sqlText, value, mailboxId, w.text()); !r) return fail(r.error());
  return {};
}

Result<std::map<std::string, std::string>> Store::ServerMailboxes(const std::string& accountId) {
  std::map<std::string, std::string> out;
  auto conn = writer();
  auto ok = eachRow(conn->query("SELECT path, id FROM mailboxes WHERE account_id = ? AND path IS NOT NULL", accountId),
                    [&](sql::Stmt& row) { out[row.text(0)] = row.text(1); });
  if (!ok) return fail(ok.error());
  return out;
}

Status Store::DeleteMailbox(const std::string& mailboxId) {
  std::vector<std::uint32_t> uids;
  {
    auto conn = writer();
    auto ok = eachRow(conn->query("SELECT uid FROM message_locations WHERE mailbox_id = ?", mailboxId),
                      [&](sql::Stmt& row) { uids.push_back(static_cast<std::uint32_t>(row.int64(0))); });
    if (!ok) return ok;
  }
  if (auto ok = RemoveLocations(mailboxId, uids); !ok) return ok;
  auto tx = begin();
  if (!tx) return fail(tx.error());
  std::vector<std::string> listed;
  auto ok = eachRow(tx->query("SELECT thread_id FROM thread_mailboxes WHERE mailbox_id = ?", mailboxId),
                    [&](sql::Stmt& row) { listed.push_back(row.text(0)); });
  if (!ok) return ok;
  if (auto r = tx->run("DELETE FROM mailboxes WHERE id = ?", mailboxId); !r) return fail(r.error());
  // A thread a pending move put in this folder alone would now be listed nowhere: until the move
  // is done or given up it is listed where the server keeps its mail.
  for (const auto& thread : listed)
    if (auto r = tx->run("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) SELECT DISTINCT ?1, "
                         "l.mailbox_id FROM message_locations l JOIN messages m ON m.id = l.message_id "
                         "WHERE m.thread_id = ?1 AND NOT EXISTS (SELECT 1 FROM thread_mailboxes WHERE thread_id = ?1)",
                         thread);
        !r)
      return fail(r.error());
  return tx->commit();
}

std::pair<std::string, std::uint64_t> Store::MailboxStatus(const std::string& mailboxId) {
  auto conn = writer();
  auto st = conn->query("SELECT status, modseq FROM mailboxes WHERE id = ?", mailboxId);
  if (!st) return {"", 0};
  auto row = st->step();
  if (!row || !*row) return {"", 0};
  // Stored as SQLite's signed 64-bit integer; the bits are the server's unsigned value.
  return {st->text(0), static_cast<std::uint64_t>(st->int64(1))};
}

Status Store::SetMailboxStatus(const std::string& mailboxId, const std::string& status, std::uint64_t modseq) {
  auto conn = writer();
  if (auto r = conn->run("UPDATE mailboxes SET status = ?, modseq = ? WHERE id = ?", status,
                         static_cast<std::int64_t>(modseq), mailboxId);
      !r)
    return fail(r.error());
  return {};
}

Result<ServerCopy> Store::Copy(const std::string& messageId, const std::string& role) {
  auto conn = writer();
  auto st = conn->query(
      "SELECT b.id, b.path, l.uid FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id WHERE "
      "l.message_id = ? AND b.path IS NOT NULL AND b.role = ? LIMIT 1",
      messageId, role);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  return ServerCopy{st->text(0), st->text(1), static_cast<std::uint32_t>(st->int64(2))};
}

Status Store::DeleteMessage(const std::string& messageId) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  auto thread = db.maybe<std::string>("DELETE FROM messages WHERE id = ? RETURNING thread_id", messageId);
  if (!thread) return fail(thread.error());
  if (!*thread) return tx->commit();
  if (auto ok = mailthreads::syncAndRefresh(db, **thread); !ok) return ok;
  return tx->commit();
}

Status Store::ForgetCopy(const std::string& mailboxId, std::uint32_t uid) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  auto message = db.maybe<std::string>(
      "DELETE FROM message_locations WHERE mailbox_id = ? AND uid = ? RETURNING message_id", mailboxId,
      static_cast<std::int64_t>(uid));
  if (!message) return fail(message.error());
  if (!*message) return tx->commit();
  auto thread = db.maybe<std::string>("SELECT thread_id FROM messages WHERE id = ?", **message);
  if (!thread) return fail(thread.error());
  if (!*thread) return tx->commit();
  if (auto r = db.run("DELETE FROM messages WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM message_locations WHERE "
                      "message_id = ?1)",
                      **message);
      !r)
    return fail(r.error());
  if (auto ok = mailthreads::syncAndRefresh(db, **thread); !ok) return ok;
  return tx->commit();
}

Result<bool> Store::Located(const std::string& messageId) {
  auto conn = writer();
  return conn->one<bool>("SELECT EXISTS(SELECT 1 FROM message_locations WHERE message_id = ?)", messageId);
}

}  // namespace velmora
