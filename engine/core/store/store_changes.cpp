// Local flag changes, moves and mark-all-read, each written together with the queue entries
// that carry it to the server.
#include <set>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/store/mail_threads.hpp"
#include "core/store/store.hpp"

namespace velmora {
namespace {

using mailsql::eachRow;

// A change is given up at its fifth failure; earlier ones are retried.
constexpr std::int64_t kMaxChangeAttempts = 5;

// Quotes a text the way a reader can see exactly what was sent, escapes included.
std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool isDestination(std::string_view d) { return d == "archive" || d == "trash" || d == "inbox"; }

}  // namespace

Status Store::queueChange(Tx& tx, const std::string& threadId, std::string_view kind, std::string_view value) {
  // The newest move of a thread is where the user wants it: an earlier move still queued (one
  // that found nothing to move yet, or is being retried) must never be carried out after it.
  if (kind == "move")
    if (auto r = tx->run("DELETE FROM pending_changes WHERE thread_id = ? AND kind = 'move'", threadId); !r)
      return fail(r.error());
  // Only accounts that synchronise have a server to tell; demo accounts change locally only.
  // The newest message row bounds the change: a reply stored after the user acted was never seen
  // by them and must not be marked read or moved with the rest.
  auto r = tx->run(
      "INSERT INTO pending_changes (account_id, thread_id, kind, value, upto) SELECT t.account_id, t.id, ?, ?, "
      "(SELECT COALESCE(MAX(rowid), 0) FROM messages) FROM threads t "
      "JOIN accounts a ON a.id = t.account_id WHERE t.id = ? AND a.provider = 'imap'",
      kind, value, threadId);
  if (!r) return fail(r.error());
  return {};
}

Status Store::SetFlags(const std::string& threadId, std::optional<bool> unread, std::optional<bool> starred) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto matched = tx->run(
      "UPDATE threads SET unread = COALESCE(?, unread), starred = COALESCE(?, starred) WHERE id = ?", unread, starred,
      threadId);
  if (!matched) return fail(matched.error());
  if (*matched == 0) return fail(itemNotFound());
  if (unread)
    if (auto ok = queueChange(*tx, threadId, "seen", *unread ? "0" : "1"); !ok) return ok;
  if (starred)
    if (auto ok = queueChange(*tx, threadId, "flagged", *starred ? "1" : "0"); !ok) return ok;
  return tx->commit();
}

Status Store::Move(const std::string& threadId, const std::string& destination) {
  if (!isDestination(destination)) return fail(invalidRequest(fmt::format("can't move to {}", quotedText(destination))));
  std::string account, mailbox;
  {
    auto conn = writer();
    auto acc = conn->maybe<std::string>("SELECT account_id FROM threads WHERE id = ?", threadId);
    if (!acc) return fail(acc.error());
    if (!*acc) return fail(itemNotFound());
    account = **acc;
    auto box = conn->maybe<std::string>(
        "SELECT id FROM mailboxes WHERE account_id = ? AND role = ? ORDER BY position LIMIT 1", account, destination);
    if (!box) return fail(box.error());
    if (!*box) return fail(invalidRequest(fmt::format("account {} has no {} mailbox", account, destination)));
    mailbox = **box;
  }
  auto tx = begin();
  if (!tx) return fail(tx.error());
  // Which listings the destination replaces: archiving leaves the inbox and trash, trashing
  // leaves everything, restoring to the inbox leaves archive and trash. Each move takes the
  // thread out of every place another move puts it, so the newest one alone says where it goes.
  std::string_view unlist;
  if (destination == "archive")
    unlist = "DELETE FROM thread_mailboxes WHERE thread_id = ? AND mailbox_id IN (SELECT id FROM mailboxes WHERE role "
             "IN ('inbox', 'trash'))";
  else if (destination == "trash")
    unlist = "DELETE FROM thread_mailboxes WHERE thread_id = ?";
  else
    unlist = "DELETE FROM thread_mailboxes WHERE thread_id = ? AND mailbox_id IN (SELECT id FROM mailboxes WHERE role "
             "IN ('archive', 'trash'))";
  if (auto r = tx->run(unlist, threadId); !r) return fail(r.error());
  if (auto r = tx->run("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) VALUES (?, ?)", threadId,
                       mailbox);
      !r)
    return fail(r.error());
  if (auto ok = queueChange(*tx, threadId, "move", destination); !ok) return ok;
  return tx->commit();
}

Result<std::vector<Change>> Store::PendingChanges(const std::string& accountId) {
  std::vector<Change> out;
  auto conn = writer();
  auto ok = eachRow(
      conn->query(
          "SELECT id, account_id, thread_id, kind, value, upto FROM pending_changes WHERE account_id = ? ORDER BY id",
          accountId),
      [&](sql::Stmt& row) {
        out.push_back(Change{row.int64(0), row.text(1), row.text(2), row.text(3), row.text(4), row.int64(5)});
      });
  if (!ok) return fail(ok.error());
  return out;
}

namespace {

// The changes as one JSON array of [thread, account, upto, latest only], for queries that take a
// whole group in one statement instead of one statement per change.
std::string changesJson(const std::vector<Change>& changes) {
  json::Writer w;
  w.beginArray();
  for (const auto& c : changes) {
    bool latestOnly = (c.Kind == "seen" && c.Value == "0") || (c.Kind == "flagged" && c.Value == "1");
    w.beginArray().string(c.ThreadID).string(c.AccountID).integer(c.UpTo).boolean(latestOnly).endArray();
  }
  w.endArray();
  return w.text();
}

// The changes of ?1 (see changesJson) as a table c, read out of the JSON once.
constexpr std::string_view kChanges =
    "WITH c(n, thread_id, account_id, upto, latest) AS MATERIALIZED (SELECT key, value->>0, value->>1, value->>2, "
    "value->>3 FROM json_each(?1)) ";

std::string idsJson(const std::vector<std::int64_t>& ids) {
  json::Writer w;
  w.beginArray();
  for (auto id : ids) w.integer(id);
  w.endArray();
  return w.text();
}

}  // namespace

Result<std::set<std::int64_t>> Store::QueuedChangeIds(const std::string& accountId) {
  std::set<std::int64_t> out;
  auto conn = writer();
  auto ok = eachRow(conn->query("SELECT id FROM pending_changes WHERE account_id = ?", accountId),
                    [&](sql::Stmt& row) { out.insert(out.end(), row.int64(0)); });
  if (!ok) return fail(ok.error());
  return out;
}

Result<std::vector<Target>> Store::ChangeTargets(const Change& change) {
  auto all = ChangeTargets(std::vector<Change>{change});
  if (!all) return fail(all.error());
  return std::move(all->front());
}

Result<std::vector<std::vector<Target>>> Store::ChangeTargets(const std::vector<Change>& changes) {
  if (changes.empty()) return std::vector<std::vector<Target>>{};
  // Each case is one fixed query over the changes in ?1, one element c each; only values are
  // bound. Rows come out by change, then folder, then UID.
  static const std::string kCopies =
      std::string(kChanges) +
      "SELECT c.n, b.id, b.path, l.uid FROM c "
      "CROSS JOIN messages m ON m.thread_id = c.thread_id AND (c.upto = 0 OR m.rowid <= c.upto) "
      "JOIN message_locations l ON l.message_id = m.id JOIN mailboxes b ON b.id = l.mailbox_id "
      "WHERE b.path IS NOT NULL ";
  static constexpr std::string_view kOrder = " ORDER BY c.n, b.position, b.id, l.uid";
  static const std::string kLatest =
      kCopies +
      "AND m.id = (SELECT id FROM messages WHERE thread_id = c.thread_id AND (c.upto = 0 OR rowid <= c.upto) "
      "ORDER BY date DESC, rowid DESC LIMIT 1)" +
      std::string(kOrder);
  static const std::string kAll = kCopies + std::string(kOrder);
  static const std::string kToArchive = kCopies + "AND b.role IN ('inbox', 'trash')" + std::string(kOrder);
  static const std::string kToTrash =
      kCopies + "AND (b.role IS NULL OR b.role NOT IN ('trash', 'sent', 'drafts'))" + std::string(kOrder);
  static const std::string kToInbox =
      kCopies +
      "AND b.role IN ('archive', 'trash') AND casefold(COALESCE(json_extract(m.sender, '$.email'), '')) != "
      "casefold((SELECT email FROM accounts WHERE id = c.account_id))" +
      std::string(kOrder);

  const Change& first = changes.front();
  for (const auto& c : changes)
    if (c.Kind != first.Kind || c.Value != first.Value || c.AccountID != first.AccountID)
      return fail(invalidRequest("changes looked up together must be of one kind, value and account"));
  const std::string* query = nullptr;
  std::string destRole;
  const auto& k = first.Kind;
  const auto& v = first.Value;
  if (k == "seen") query = v == "0" ? &kLatest : &kAll;
  else if (k == "flagged") query = v == "1" ? &kLatest : &kAll;
  else if (k == "move" && v == "archive") query = &kToArchive, destRole = "archive";
  else if (k == "move" && v == "trash") query = &kToTrash, destRole = "trash";
  else if (k == "move" && v == "inbox") query = &kToInbox, destRole = "inbox";
  else return fail(invalidRequest(fmt::format("unknown change {}={}", k, v)));

  auto conn = writer();
  mailsql::Queries q(conn.db());
  std::string dest;
  if (!destRole.empty()) {
    auto path = q.maybe<std::string>(
        "SELECT path FROM mailboxes WHERE account_id = ? AND path IS NOT NULL AND role = ? ORDER BY position LIMIT 1",
        first.AccountID, destRole);
    if (!path) return fail(path.error());
    if (!*path)
      return fail(problem(fmt::format("This account has no {} folder on the server.", destRole)).also(kNoServerFolder));
    dest = **path;
  }
  std::vector<std::vector<Target>> out(changes.size());
  auto ok = eachRow(q.query(*query, changesJson(changes)), [&](sql::Stmt& row) {
    auto& targets = out[static_cast<std::size_t>(row.int64(0))];
    std::string box = row.text(1);
    if (targets.empty() || targets.back().MailboxID != box) targets.push_back(Target{box, row.text(2), dest, {}});
    targets.back().UIDs.push_back(static_cast<std::uint32_t>(row.int64(3)));
  });
  if (!ok) return fail(ok.error());
  return out;
}

Result<bool> Store::ChangeHasUnplacedMail(const Change& change) {
  auto all = ChangesWithUnplacedMail(std::vector<Change>{change});
  if (!all) return fail(all.error());
  return !all->empty();
}

Result<std::set<std::size_t>> Store::ChangesWithUnplacedMail(const std::vector<Change>& changes) {
  std::set<std::size_t> out;
  if (changes.empty()) return out;
  auto conn = writer();
  mailsql::Queries q(conn.db());
  static const std::string kUnplaced =
      std::string(kChanges) +
      "SELECT c.n FROM c WHERE EXISTS(SELECT 1 FROM messages m "
      "WHERE m.thread_id = c.thread_id AND (c.upto = 0 OR m.rowid <= c.upto) "
      "AND (NOT c.latest OR m.id = (SELECT id FROM messages WHERE thread_id = c.thread_id "
      "AND (c.upto = 0 OR rowid <= c.upto) ORDER BY date DESC, rowid DESC LIMIT 1)) "
      "AND NOT EXISTS (SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id "
      "WHERE l.message_id = m.id AND b.path IS NOT NULL))";
  auto ok = eachRow(q.query(kUnplaced, changesJson(changes)),
                    [&](sql::Stmt& row) { out.insert(static_cast<std::size_t>(row.int64(0))); });
  if (!ok) return fail(ok.error());
  return out;
}

Status Store::FinishChange(std::int64_t changeId) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto thread = tx->one<std::string>("DELETE FROM pending_changes WHERE id = ? RETURNING thread_id", changeId);
  if (!thread) return fail(thread.error());
  mailsql::Queries q(tx->db());
  if (auto ok = mailthreads::sync(q, *thread); !ok) return ok;
  return tx->commit();
}

Status Store::FinishChanges(const std::vector<std::int64_t>& changeIds) {
  if (changeIds.empty()) return {};
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries q(tx->db());
  std::set<std::string> threads;
  auto ok = eachRow(
      q.query("DELETE FROM pending_changes WHERE id IN (SELECT value FROM json_each(?)) RETURNING thread_id",
              idsJson(changeIds)),
      [&](sql::Stmt& row) { threads.insert(row.text(0)); });
  if (!ok) return fail(ok.error());
  if (auto synced = mailthreads::syncMany(q, {threads.begin(), threads.end()}); !synced) return synced;
  return tx->commit();
}

namespace {

// Deletes a change the push gives up and gives its thread back the state the server shows.
Status dropChange(Tx& tx, std::int64_t changeId, const std::string& thread) {
  if (auto r = tx->run("DELETE FROM pending_changes WHERE id = ?", changeId); !r) return fail(r.error());
  mailsql::Queries q(tx.db());
  return mailthreads::sync(q, thread);
}

}  // namespace

Result<bool> Store::FailChange(std::int64_t changeId) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto st = tx->query("UPDATE pending_changes SET attempts = attempts + 1 WHERE id = ? RETURNING attempts, thread_id",
                      changeId);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sql::noRows());
  std::int64_t attempts = st->int64(0);
  std::string thread = st->text(1);
  if (auto r = st->run(); !r) return fail(r.error());
  bool dropped = attempts >= kMaxChangeAttempts;
  if (dropped)
    if (auto ok = dropChange(*tx, changeId, thread); !ok) return fail(ok.error());
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return dropped;
}

Status Store::DropChange(std::int64_t changeId) {
  auto tx = begin();
  if (!tx) return fail(tx.error());
  auto thread = tx->one<std::string>("SELECT thread_id FROM pending_changes WHERE id = ?", changeId);
  if (!thread) return fail(thread.error());
  if (auto ok = dropChange(*tx, changeId, *thread); !ok) return ok;
  return tx->commit();
}

Result<ListedThread> Store::ListedThreadOf(const std::string& threadId) {
  auto conn = writer();
  auto subject = conn->one<std::string>("SELECT subject FROM threads WHERE id = ?", threadId);
  if (!subject) return fail(subject.error());
  ListedThread out{*subject, {}};
  auto ok = eachRow(conn->query("SELECT b.name FROM thread_mailboxes t JOIN mailboxes b ON b.id = t.mailbox_id "
                                "WHERE t.thread_id = ? ORDER BY b.position, b.id",
                                threadId),
                    [&](sql::Stmt& row) { out.folders.push_back(row.text(0)); });
  if (!ok) return fail(ok.error());
  return out;
}

}  // namespace velmora
