// Writes a whole thread at once (the demo data's writer).
#include <set>

#include "core/store/mail_queries.hpp"
#include "core/store/sql_rows.hpp"

namespace velmora::mailread {

using sqlrows::exec;
using sqlrows::Stmt;

// Replaces what the store holds of one thread: the thread row is upserted, then its folder
// listings, messages and search row are deleted and written anew. The account must exist already.
// The first failing statement ends the call, and no transaction is opened here, so a caller that
// wants all or nothing must hold one.
Status putThread(sqlite3* db, const Thread& thread) {
  // Refused before anything is written, because front() and back() below need at least one
  // message.
  if (thread.messages.empty()) return fail(invalidRequest("thread " + thread.id + " has no messages"));

  auto owner = Stmt::prepare(db, "SELECT email FROM accounts WHERE id = ?", {thread.accountId});
  if (!owner) return fail(owner.error());
  auto found = owner->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(itemNotFound().context("account " + thread.accountId));
  const std::string ownAddress = owner->text(0);

  // Participants: each address once, by its exact e-mail text, never the account's own.
  std::vector<Address> participants;
  std::set<std::string> seen{ownAddress};
  bool hasAttachments = false;
  std::string people, body;
  // Repeats and the account's own address still go into `people`, the searchable text; only
  // `participants` leaves them out. Where an address comes with several names, the first one met
  // is kept.
  auto addPerson = [&](const Address& a) {
    if (seen.insert(a.Email).second) participants.push_back(a);
    for (const auto* part : {&a.Name, &a.Email}) {
      if (!people.empty()) people += ' ';
      people += *part;
    }
  };
  for (const auto& m : thread.messages) {
    addPerson(m.from);
    for (const auto& to : m.to) addPerson(to);
    if (!m.attachments.empty()) hasAttachments = true;
    // The line break keeps the last word of one message from running into the first word of the
    // next in the search text.
    if (&m != &thread.messages.front()) body += '\n';
    body += m.body;
    for (const auto& a : m.attachments) body += '\n' + a.Name;
  }
  const Message& last = thread.messages.back();
  // The message a reply answers: the last one that is not a draft, else the last.
  const Message* answered = &last;
  // The loop does not stop at a match, so the latest wins: for a sent message, a received one and
  // a draft it ends on the received one.
  for (const auto& m : thread.messages)
    if (!m.draft) answered = &m;
  // Sender, To and Cc in that order, with repeats and the account's own address kept, unlike
  // `participants`.
  std::vector<Address> replyPeople{answered->from};
  replyPeople.insert(replyPeople.end(), answered->to.begin(), answered->to.end());
  replyPeople.insert(replyPeople.end(), answered->cc.begin(), answered->cc.end());

  // An upsert rather than a replace: replacing the row would give it a new doc
  // and cascade away everything that hangs off the thread.
  if (auto st = exec(db,
                     "INSERT INTO threads (id, account_id, subject, unread, starred, snippet, participants, "
                     "last_date, has_attachments, reply_people) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE "
                     "SET subject = excluded.subject, unread = excluded.unread, starred = excluded.starred, "
                     "snippet = excluded.snippet, participants = excluded.participants, "
                     "last_date = excluded.last_date, has_attachments = excluded.has_attachments, "
                     "reply_people = excluded.reply_people",
                     {thread.id, thread.accountId, thread.subject, std::int64_t{thread.unread},
                      std::int64_t{thread.starred}, previewText(last.body), columnJSON(participants), last.date,
                      std::int64_t{hasAttachments}, columnJSON(replyPeople)});
      !st)
    return st;
  // Read back rather than taken from the insert, since an existing thread keeps the doc it had.
  // The search row uses this number as its rowid.
  auto docRow = Stmt::prepare(db, "SELECT doc FROM threads WHERE id = ?", {thread.id});
  if (!docRow) return fail(docRow.error());
  if (auto r = docRow->step(); !r || !*r) return fail(r ? Error{"thread " + thread.id + " vanished"} : r.error());
  const std::int64_t doc = docRow->integer(0);

  for (const char* sql : {"DELETE FROM thread_mailboxes WHERE thread_id = ?", "DELETE FROM messages WHERE thread_id = ?"})
    if (auto st = exec(db, sql, {thread.id}); !st) return st;
  // The schema's trigger clears the search row only when a thread is deleted, which the upsert
  // avoids, so it must go here before the same rowid is inserted again.
  if (auto st = exec(db, "DELETE FROM search WHERE rowid = ?", {doc}); !st) return st;

  // The schema's triggers rebuild the thread's mailbox_ids after each of these inserts, so that
  // column is not written here. A folder named twice breaks the primary key and fails the call.
  for (const auto& mailbox : thread.mailboxIds) {
    if (auto st = exec(db, "INSERT INTO thread_mailboxes (thread_id, mailbox_id) VALUES (?, ?)", {thread.id, mailbox});
        !st)
      return fail(st.error().context("thread " + thread.id + " in mailbox " + mailbox));
  }
  for (const auto& m : thread.messages) {
    if (auto st = exec(db,
                       "INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       {m.id, thread.id, columnJSON(m.from), columnJSON(m.to), columnJSON(m.cc), m.date,
                        m.body, columnJSON(m.attachments)});
        !st)
      return st;
  }
  return exec(db, "INSERT INTO search (rowid, subject, people, body) VALUES (?, ?, ?, ?)",
              {doc, thread.subject, people, body});
}

}  // namespace velmora::mailread
