// Importing fetched messages: caching their attachments, storing each message once however many
// folders hold it (message_identity.hpp), and joining it to a thread by its references.
#include <algorithm>
#include <map>
#include <set>

#include "core/store/mail_threads.hpp"
#include "core/store/message_identity.hpp"
#include "core/store/store.hpp"

namespace velmora {
namespace {

using mailsql::eachRow;

// The writer's page cache while a sync pass imports, and SQLite's usual one (negative: KiB).
constexpr std::string_view kImportCache = "PRAGMA cache_size=-8192";
constexpr std::string_view kUsualCache = "PRAGMA cache_size=-2000";

// Keeps each id once, at the place it was first met.
void addOnce(std::vector<std::string>& list, std::string id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
}

// Follows the chain of threads merged away during a batch to the one that absorbed them.
std::string survivor(const std::map<std::string, std::string>& mergedInto, std::string id) {
  for (auto it = mergedInto.find(id); it != mergedInto.end(); it = mergedInto.find(id)) id = it->second;
  return id;
}

// Seals and writes every attachment of the batch, the files' names made durable together before
// any row refers to them.
Status cacheAttachments(Store& store, std::vector<incomingMessage>& batch) {
  std::vector<std::pair<std::size_t, std::size_t>> jobs;
  std::vector<std::string_view> contents;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& m = batch[i].message;
    for (std::size_t j = 0; j < m.attachments.size() && j < m.attachmentContents.size(); ++j) {
      jobs.emplace_back(i, j);
      contents.push_back(m.attachmentContents[j]);
    }
  }
  if (jobs.empty()) return {};
  auto names = store.saveFiles(contents);
  if (!names) return fail(names.error());
  for (std::size_t k = 0; k < jobs.size(); ++k)
    batch[jobs[k].first].message.attachments[jobs[k].second].Hash = std::move((*names)[k]);
  return {};
}

}  // namespace

Result<importedMessage> Store::addMessage(incomingMessage msg) {
  std::vector<incomingMessage> one;
  one.push_back(std::move(msg));
  auto done = addMessages(std::move(one));
  if (!done) return fail(done.error());
  return std::move(done->front());
}

Result<std::vector<importedMessage>> Store::addMessages(std::vector<incomingMessage> batch, SearchRows search) {
  // File work happens before the writer is taken so that sealing never holds up other writes.
  if (auto ok = cacheAttachments(*this, batch); !ok) return fail(ok.error());

  auto tx = begin();
  if (!tx) return fail(tx.error());
  // An import dirties more pages than the writer's usual 2 MiB cache holds; spilled, they would
  // be written to the log before the commit and read back, and the next import and the pass's
  // search rows read many of the same pages again. So the cache grows while a pass imports and
  // is given back once the pass's search rows are written (`WriteStaleSearchRows`), so an engine
  // between syncs stays small.
  (void)tx->exec(kImportCache);
  mailsql::Queries db(tx->db());

  std::vector<importedMessage> results;
  results.reserve(batch.size());
  std::vector<std::string> touched;
  std::map<std::string, std::string> mergedInto;
  // A thread's flags and listings are kept up to date below, message by message, as long as what
  // the batch did to it only adds: new copies at places no copy held before, to a thread that was
  // made in this batch or already had a copy on the server (so its flags were derived from its
  // copies). Any other thread is derived again from all its copies at the end.
  std::set<std::string> made, rederive, met;

  for (auto& in : batch) {
    auto& m = in.message;
    auto identity = mailidentity::resolve(db, in.accountId, m.messageId, m.fingerprint);
    if (!identity) return fail(identity.error());
    const std::string& messageId = identity->id;
    importedMessage result;

    if (identity->threadId) {
      result.threadId = *identity->threadId;
    } else {
      // A message that reuses another's Message-ID and refers to nothing starts a conversation
      // of its own rather than joining that other message's.
      std::string plainId = in.accountId + "/" + m.messageId;
      if (messageId != plainId && m.threadKey == m.messageId) m.threadKey = messageId.substr(in.accountId.size() + 1);
      auto before = std::vector<std::string>{};
      bool madeNow = false;
      auto thread = mailthreads::join(db, messageId, in, &before, &madeNow);
      if (!thread) return fail(thread.error());
      for (auto& absorbed : before) mergedInto[absorbed] = *thread;
      result.threadId = *thread;
      result.isNew = true;
      if (madeNow) made.insert(*thread);

      auto ins = db.run(
          "INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments, header_id, subject, "
          "html, fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          messageId, result.threadId, columnJSON(m.sender), columnJSON(m.to), columnJSON(m.cc),
          mailsql::utcMillis(m.date), m.body,
          toJSON(m.attachments), m.messageId, m.subject, m.html, m.fingerprint);
      if (!ins) return fail(ins.error());
      for (const auto& ref : m.references) {
        auto r = db.run("INSERT OR IGNORE INTO message_refs (ref, message_id) VALUES (?, ?)", in.accountId + "/" + ref,
                        messageId);
        if (!r) return fail(r.error());
      }
    }

    if (met.insert(result.threadId).second && !made.count(result.threadId)) {
      auto located = db.one<bool>(
          "SELECT EXISTS(SELECT 1 FROM message_locations l JOIN messages m ON m.id = l.message_id "
          "WHERE m.thread_id = ?)",
          result.threadId);
      if (!located) return fail(located.error());
      if (!*located) rederive.insert(result.threadId);
    }
    // A copy that replaces another one at its place may take a flag or a folder away from a thread.
    auto held = db.query("SELECT l.message_id, l.seen, l.flagged, m.thread_id FROM message_locations l "
                         "LEFT JOIN messages m ON m.id = l.message_id WHERE l.mailbox_id = ? AND l.uid = ?",
                         in.mailboxId, static_cast<std::int64_t>(in.uid));
    if (!held) return fail(held.error());
    if (auto row = (*held)->step(); !row) {
      return fail(row.error());
    } else if (*row) {
      bool same = (*held)->text(0) == messageId && ((*held)->int64(1) != 0) == in.seen &&
                  ((*held)->int64(2) != 0) == in.flagged;
      if (!same) {
        rederive.insert(result.threadId);
        if (auto other = (*held)->optText(3)) rederive.insert(*other);
      }
    }
    (void)(*held)->reset();
    auto loc = db.run(
        "INSERT OR REPLACE INTO message_locations (mailbox_id, uid, message_id, seen, flagged) VALUES (?, ?, ?, ?, ?)",
        in.mailboxId, static_cast<std::int64_t>(in.uid), messageId, in.seen, in.flagged);
    if (!loc) return fail(loc.error());

    // A thread with a queued local change shows what the user made of it until the queue is
    // empty; the server's view of it is applied when the last change is finished or dropped.
    // New mail is the exception: it is listed in its mailbox and counted as unread at once, or
    // it would stay hidden until the queue empties.
    auto pending = mailsql::hasPendingChange(db, result.threadId);
    if (!pending) return fail(pending.error());
    if (!*pending || result.isNew) {
      auto listed = db.run("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) VALUES (?, ?)",
                           result.threadId, in.mailboxId);
      if (!listed) return fail(listed.error());
      auto flags = db.run("UPDATE threads SET unread = (unread OR ?), starred = (starred OR ?) WHERE id = ?",
                          !in.seen, in.flagged, result.threadId);
      if (!flags) return fail(flags.error());
    }
    addOnce(touched, result.threadId);
    results.push_back(std::move(result));
  }

  // Summaries and search rows are rebuilt once per thread and batch rather than once per
  // message: a long thread arriving in one batch is indexed once, not once per message. Every
  // listing update runs before the first search-row write: a statement that opens a savepoint
  // makes the full-text index flush its pending terms, so interleaving the two would flush once
  // per thread instead of once per batch.
  // A thread that only gained messages is brought up to date from its stored rows and the new
  // messages, so the cost follows what arrived rather than the thread's length; one that absorbed
  // another thread in this batch is rebuilt from all its messages.
  std::vector<std::string> live;
  for (const auto& id : touched) addOnce(live, survivor(mergedInto, id));
  std::set<std::string> absorbedInto;
  for (const auto& [from, into] : mergedInto) absorbedInto.insert(survivor(mergedInto, into));
  std::map<std::string, std::vector<const incomingMessage*>> arrived;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (results[i].isNew) arrived[survivor(mergedInto, results[i].threadId)].push_back(&batch[i]);
  std::set<std::string> rederiveLive;
  for (const auto& id : rederive) rederiveLive.insert(survivor(mergedInto, id));
  for (const auto& id : live)
    if (absorbedInto.count(id) || rederiveLive.count(id))
      if (auto ok = mailthreads::sync(db, id); !ok) return fail(ok.error());
  // A thread whose copy was taken over by a message of another thread lost a flag or a folder
  // with it, whether or not the batch brought it anything.
  for (const auto& id : rederiveLive)
    if (std::find(live.begin(), live.end(), id) == live.end())
      if (auto ok = mailthreads::sync(db, id); !ok) return fail(ok.error());
  auto rows = search == SearchRows::later ? mailthreads::Rows::listNow : mailthreads::Rows::both;
  for (const auto& id : live) {
    Status ok = absorbedInto.count(id) ? mailthreads::refreshIfPresent(db, id, rows)
                                       : mailthreads::extend(db, id, arrived[id], rows);
    if (!ok) return fail(ok.error());
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  for (auto& r : results) r.threadId = survivor(mergedInto, r.threadId);
  return results;
}

Status Store::WriteStaleSearchRows() {
  {
    Conn c = writer();
    auto any = c->one<bool>("SELECT EXISTS(SELECT 1 FROM search_stale)");
    if (!any) return fail(any.error());
    if (!*any) {
      (void)c->exec(kUsualCache);
      return {};
    }
  }
  // A few threads per transaction, so that lists and searches waiting for the writer get their
  // turn between them.
  constexpr int kThreadsPerCommit = 64;
  // While more than one transaction's worth of rows goes in, the full-text index merges its
  // segments eight at a time rather than four: each commit leaves a segment, and merging them in
  // fours rewrites the same terms through more levels (about a twentieth of all a first sync of
  // 20,000 messages writes). The usual width comes back with the last transaction. The width is
  // the index's own setting and persists: a run cut short leaves a valid one, which the next run
  // to finish puts back.
  constexpr std::int64_t kBulkMergeWidth = 8, kUsualMergeWidth = 4;
  bool widened = false;
  for (;;) {
    auto tx = begin();
    if (!tx) return fail(tx.error());
    mailsql::Queries db(tx->db());
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> stale;
    auto listed = eachRow(db.query("SELECT s.doc, t.id FROM search_stale s LEFT JOIN threads t ON t.doc = s.doc "
                                   "ORDER BY s.doc LIMIT ?",
                                   kThreadsPerCommit),
                          [&](sql::Stmt& row) { stale.emplace_back(row.int64(0), row.optText(1)); });
    if (!listed) return fail(listed.error());
    if (stale.empty()) {
      auto width = db.maybe<std::int64_t>("SELECT v FROM search_config WHERE k = 'automerge'");
      if (!width) return fail(width.error());
      if (*width && **width != kUsualMergeWidth)
        if (auto r = db.run("INSERT INTO search (search, rank) VALUES ('automerge', ?)", kUsualMergeWidth); !r)
          return fail(r.error());
      auto done = tx->commit();
      (void)tx->exec(kUsualCache);
      return done;
    }
    if (!widened && stale.size() == static_cast<std::size_t>(kThreadsPerCommit)) {
      if (auto r = db.run("INSERT INTO search (search, rank) VALUES ('automerge', ?)", kBulkMergeWidth); !r)
        return fail(r.error());
      widened = true;
    }
    for (const auto& [doc, thread] : stale) {
      if (thread) {
        if (auto ok = mailthreads::refresh(db, *thread, mailthreads::Rows::searchOnly); !ok) return fail(ok.error());
      }
      // Also for a thread with no messages left, whose row a refresh does not touch.
      if (auto r = db.run("DELETE FROM search_stale WHERE doc = ?", doc); !r) return fail(r.error());
    }
    if (auto ok = tx->commit(); !ok) return fail(ok.error());
  }
}

Result<std::string> Store::joinThread(Tx& tx, const std::string& messageId, const incomingMessage& in,
                                      std::vector<std::string>* absorbed) {
  mailsql::Queries q(tx.db());
  return mailthreads::join(q, messageId, in, absorbed);
}

Status Store::mergeThreads(Tx& tx, const std::string& target, const std::vector<std::string>& absorbed) {
  mailsql::Queries q(tx.db());
  return mailthreads::merge(q, target, absorbed);
}

Result<std::string> mailthreads::join(mailsql::Queries& db, const std::string& messageId, const incomingMessage& in,
                                      std::vector<std::string>* absorbed, bool* made) {
  const auto& m = in.message;
  std::string ownThread = in.accountId + "/" + m.threadKey;
  std::vector<std::string> candidates;
  auto collect = [&](sql::Stmt& row) { addOnce(candidates, row.text(0)); };

  if (auto s = eachRow(db.query("SELECT id FROM threads WHERE id = ?", ownThread), collect); !s) return fail(s.error());
  std::vector<std::string> refKeys;
  for (const auto& ref : m.references) refKeys.push_back(in.accountId + "/" + ref);
  for (const auto& key : refKeys)
    if (auto s = eachRow(db.query("SELECT thread_id FROM messages WHERE id = ?", key), collect); !s)
      return fail(s.error());
  for (const auto& key : refKeys)
    if (auto s = eachRow(db.query("SELECT DISTINCT m.thread_id FROM message_refs r JOIN messages m ON m.id = "
                                  "r.message_id WHERE r.ref = ?",
                                  key),
                         collect);
        !s)
      return fail(s.error());
  if (auto s = eachRow(db.query("SELECT DISTINCT m.thread_id FROM message_refs r JOIN messages m ON m.id = "
                                "r.message_id WHERE r.ref = ?",
                                messageId),
                       collect);
      !s)
    return fail(s.error());

  // Threads with a local change waiting are never merged: the queued change names them.
  std::vector<std::string> free;
  for (const auto& id : candidates) {
    auto pending = mailsql::hasPendingChange(db, id);
    if (!pending) return fail(pending.error());
    if (!*pending) free.push_back(id);
  }
  if (!free.empty()) {
    std::vector<std::string> rest(free.begin() + 1, free.end());
    if (!rest.empty()) {
      if (auto ok = merge(db, free.front(), rest); !ok) return fail(ok.error());
      if (absorbed) absorbed->insert(absorbed->end(), rest.begin(), rest.end());
    }
    return free.front();
  }
  if (std::find(candidates.begin(), candidates.end(), ownThread) != candidates.end()) return ownThread;

  auto ins = db.run(
      "INSERT INTO threads (id, account_id, subject, unread, starred, snippet, participants, last_date, "
      "has_attachments) VALUES (?, ?, ?, 0, 0, '', '[]', '', 0)",
      ownThread, in.accountId, m.subject);
  if (!ins) return fail(ins.error());
  if (made) *made = true;
  return ownThread;
}

Status mailthreads::merge(mailsql::Queries& db, const std::string& target, const std::vector<std::string>& absorbed) {
  for (const auto& from : absorbed) {
    if (auto r = db.run("UPDATE messages SET thread_id = ? WHERE thread_id = ?", target, from); !r)
      return fail(r.error());
    if (auto r = db.run("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) SELECT ?, mailbox_id FROM "
                        "thread_mailboxes WHERE thread_id = ?",
                        target, from);
        !r)
      return fail(r.error());
    if (auto r = db.run("UPDATE pending_changes SET thread_id = ? WHERE thread_id = ?", target, from); !r)
      return fail(r.error());
    if (auto r = db.run("UPDATE threads SET unread = (unread OR (SELECT unread FROM threads WHERE id = ?)), "
                        "starred = (starred OR (SELECT starred FROM threads WHERE id = ?)) WHERE id = ?",
                        from, from, target);
        !r)
      return fail(r.error());
    // Reminders and tasks belong to the conversation, not to the row that happened to hold it;
    // deleting the absorbed row would otherwise drop the reminders and unlink the tasks.
    if (auto r = db.run("UPDATE followups SET thread_id = ? WHERE thread_id = ?", target, from); !r)
      return fail(r.error());
    if (auto r = db.run("UPDATE tasks SET thread_id = ? WHERE thread_id = ?", target, from); !r) return fail(r.error());
    if (auto r = db.run("DELETE FROM threads WHERE id = ?", from); !r) return fail(r.error());
  }
  return {};
}

namespace {

// Records one further server copy inside the caller's transaction; false when the message is not
// stored.
Result<bool> addLocation(mailsql::Queries& db, const std::string& accountId, const std::string& mailboxId,
                         const LocationToAdd& copy) {
  auto identity = mailidentity::resolve(db, accountId, copy.headerMessageId, copy.fingerprint);
  if (!identity) return fail(identity.error());
  if (!identity->threadId) return false;
  const std::string& messageId = identity->id;
  const std::string& thread = *identity->threadId;
  auto loc = db.run(
      "INSERT OR REPLACE INTO message_locations (mailbox_id, uid, message_id, seen, flagged) VALUES (?, ?, ?, ?, ?)",
      mailboxId, static_cast<std::int64_t>(copy.uid), messageId, copy.seen, copy.flagged);
  if (!loc) return fail(loc.error());
  // While a local change waits, the thread keeps the listings and flags the user gave it.
  auto pending = mailsql::hasPendingChange(db, thread);
  if (!pending) return fail(pending.error());
  if (!*pending) {
    if (auto r = db.run("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) VALUES (?, ?)", thread,
                        mailboxId);
        !r)
      return fail(r.error());
    if (auto r = db.run("UPDATE threads SET unread = (unread OR ?), starred = (starred OR ?) WHERE id = ?",
                        !copy.seen, copy.flagged, thread);
        !r)
      return fail(r.error());
  }
  if (auto ok = mailthreads::sync(db, thread); !ok) return fail(ok.error());
  return true;
}

}  // namespace

Result<bool> Store::AddLocation(const std::string& accountId, const std::string& mailboxId, std::uint32_t uid,
                                const std::string& headerMessageId, bool seen, bool flagged) {
  auto known = AddLocations(accountId, mailboxId, {LocationToAdd{uid, headerMessageId, seen, flagged}});
  if (!known) return fail(known.error());
  return known->front();
}

Result<std::vector<bool>> Store::AddLocations(const std::string& accountId, const std::string& mailboxId,
                                              const std::vector<LocationToAdd>& copies) {
  std::vector<bool> known;
  if (copies.empty()) return known;
  auto tx = begin();
  if (!tx) return fail(tx.error());
  mailsql::Queries db(tx->db());
  for (const auto& copy : copies) {
    auto one = addLocation(db, accountId, mailboxId, copy);
    if (!one) return fail(one.error());
    known.push_back(*one);
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return known;
}

}  // namespace velmora
