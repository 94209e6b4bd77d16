// A thread's list row and its full-text row are derived from its messages, so they can be
// rebuilt whenever messages arrive, leave or move between threads.
#include <algorithm>
#include <set>

#include "core/mime/quotes.hpp"
#include <fmt/format.h>

#include "core/store/mail_threads.hpp"
#include "core/store/store.hpp"

namespace velmora {
namespace {

struct StoredMessage {
  Address sender;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::string date;
  std::string body;
  std::vector<Attachment> attachments;  // read only for a search row, which lists their names
  bool anyAttachment = false;
  std::string subject;
  bool draft = false;  // lies in a folder whose role is "drafts"
};

template <class T>
Status decode(const std::string& text, T& out) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(Error{"stored mail record is not valid JSON"});
  try {
    j.get_to(out);
  } catch (const std::exception& e) {
    return fail(Error{fmt::format("stored mail record: {}", e.what())});
  }
  return {};
}

// Joins pieces with a separator; empty pieces still take their place.
struct Joiner {
  explicit Joiner(char s) : sep(s) {}
  char sep;
  std::string text;
  bool first = true;
  Joiner& add(std::string_view piece) {
    if (!first) text.push_back(sep);
    text.append(piece);
    first = false;
    return *this;
  }
};

// Everything of one message that the summary and the search row use.
struct SummaryParts {
  // False when only the list row is written: the search texts, a thread's whole text, are then
  // not gathered at all.
  explicit SummaryParts(bool searchText) : searchText(searchText) {}
  bool searchText;
  std::string subject;
  std::vector<Address> participants;
  std::set<std::string> met;
  bool hasAttachments = false;
  // Everyone on the message a reply answers: the last one that is not a draft, or while there is
  // none, the last draft (as the reader answers a conversation of drafts alone).
  std::vector<Address> replyPeople;
  bool replyAnswersMail = false;
  Joiner people{' '}, body{'\n'};

  void add(const StoredMessage& m) {
    if (subject.empty()) subject = m.subject;
    if (!m.draft || !replyAnswersMail) {
      replyPeople.assign(1, m.sender);
      replyPeople.insert(replyPeople.end(), m.to.begin(), m.to.end());
      replyPeople.insert(replyPeople.end(), m.cc.begin(), m.cc.end());
      replyAnswersMail = !m.draft;
    }
    auto meet = [&](const Address& a) {
      if (met.insert(a.Email).second) participants.push_back(a);
    };
    meet(m.sender);
    for (const auto& a : m.to) meet(a);
    hasAttachments = hasAttachments || m.anyAttachment;
    if (!searchText) return;
    people.add(m.sender.Name).add(m.sender.Email);
    for (const auto* list : {&m.to, &m.cc})
      for (const auto& a : *list) people.add(a.Name).add(a.Email);
    body.add(m.body);
    for (const auto& att : m.attachments) body.add(att.Name);
  }
};

Status writeListRow(mailsql::Queries& db, const std::string& threadId, const SummaryParts& parts,
                    const StoredMessage& latest) {
  auto upd = db.run(
      "UPDATE threads SET subject = CASE WHEN ? = '' THEN subject ELSE ? END, snippet = ?, participants = ?, "
      "last_date = ?, has_attachments = ?, reply_people = ? WHERE id = ?",
      parts.subject, parts.subject, snippet(latest.body), columnJSON(parts.participants), latest.date,
      parts.hasAttachments, columnJSON(parts.replyPeople), threadId);
  if (!upd) return fail(upd.error());
  return {};
}

Status writeSearchRow(mailsql::Queries& db, std::int64_t doc, const SummaryParts& parts) {
  if (auto r = db.run("DELETE FROM search WHERE rowid = ?", doc); !r) return fail(r.error());
  if (auto r = db.run("INSERT INTO search (rowid, subject, people, body) VALUES (?, ?, ?, ?)", doc, parts.subject,
                      parts.people.text, parts.body.text);
      !r)
    return fail(r.error());
  if (auto r = db.run("DELETE FROM search_stale WHERE doc = ?", doc); !r) return fail(r.error());
  return {};
}

// A thread made in this transaction has no search row yet; it gets an empty one, so that every
// thread keeps a row for the later rewrite to replace.
Status markSearchStale(mailsql::Queries& db, std::int64_t doc, bool made) {
  if (made)
    if (auto r = db.run("INSERT INTO search (rowid, subject, people, body) VALUES (?, '', '', '')", doc); !r)
      return fail(r.error());
  if (auto r = db.run("INSERT OR IGNORE INTO search_stale (doc) VALUES (?)", doc); !r) return fail(r.error());
  return {};
}

// Writes what `rows` asks for: the list row, the search row, or the list row with the search row
// marked to be written later. `made`: the thread was made in this transaction and its rows were
// never written (it has no latest date yet).
Status writeRows(mailsql::Queries& db, const std::string& threadId, std::int64_t doc, bool made,
                 const SummaryParts& parts, const StoredMessage& latest, mailthreads::Rows rows) {
  if (rows != mailthreads::Rows::searchOnly)
    if (auto ok = writeListRow(db, threadId, parts, latest); !ok) return ok;
  if (rows == mailthreads::Rows::listNow) return markSearchStale(db, doc, made);
  return writeSearchRow(db, doc, parts);
}

// A new message as a full refresh would read it back from its stored row; for the list row
// alone (`searchText` false) without what only the search row uses: copies and attachment names.
Result<StoredMessage> asStored(const incomingMessage& in, bool searchText) {
  const auto& m = in.message;
  StoredMessage out;
  if (auto ok = decode(columnJSON(m.sender), out.sender); !ok) return fail(ok.error());
  if (auto ok = decode(columnJSON(m.to), out.to); !ok) return fail(ok.error());
  if (auto ok = decode(columnJSON(m.cc), out.cc); !ok) return fail(ok.error());
  if (searchText)
    if (auto ok = decode(toJSON(m.attachments), out.attachments); !ok) return fail(ok.error());
  out.anyAttachment = !m.attachments.empty();
  out.date = mailsql::utcMillis(m.date);
  out.body = m.body;
  out.subject = m.subject;
  return out;
}

// The arrivals as stored rows, in the order a refresh reads them: by date, equal dates in the
// order they were stored.
Result<std::vector<StoredMessage>> arrivedInOrder(const std::vector<const incomingMessage*>& arrived,
                                                  bool searchText) {
  std::vector<StoredMessage> news;
  for (const auto* in : arrived) {
    auto m = asStored(*in, searchText);
    if (!m) return fail(m.error());
    news.push_back(std::move(*m));
  }
  std::stable_sort(news.begin(), news.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  return news;
}

// Whether an arrival lies in a drafts folder. The message a reply answers is then not simply the
// last arrival, and the rows are built again from every message, which know what is a draft.
Result<bool> anyDraftArrived(mailsql::Queries& db, const std::vector<const incomingMessage*>& arrived) {
  std::set<std::string> asked;
  for (const auto* in : arrived) {
    if (!asked.insert(in->mailboxId).second) continue;
    auto drafts = db.maybe<std::int64_t>("SELECT 1 FROM mailboxes WHERE id = ? AND role = 'drafts'", in->mailboxId);
    if (!drafts) return fail(drafts.error());
    if (*drafts) return true;
  }
  return false;
}

// The list row after `arrived` joined the thread, its search row left for later. Stored order is
// by date, equal dates in the order they were stored: the new messages come after every stored
// one only when none is dated earlier than the latest stored, and a thread without a latest date
// was made in this batch and holds only the arrivals.
Status extendListRow(mailsql::Queries& db, const std::string& threadId,
                     const std::vector<const incomingMessage*>& arrived) {
  auto st = db.query(
      "SELECT t.doc, t.last_date, t.participants, t.has_attachments, a.email, t.subject, "
      "(SELECT COUNT(*) FROM messages m WHERE m.thread_id = t.id) "
      "FROM threads t JOIN accounts a ON a.id = t.account_id WHERE t.id = ?",
      threadId);
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  if (!*row) return {};  // merged away or removed
  std::int64_t doc = (*st)->int64(0);
  std::string lastDate = (*st)->text(1), participants = (*st)->text(2), ownEmail = (*st)->text(4);
  std::string listSubject = (*st)->text(5);
  bool hadAttachments = (*st)->int64(3) != 0;
  auto stored = static_cast<std::size_t>((*st)->int64(6));
  (void)(*st)->reset();

  auto news = arrivedInOrder(arrived, false);
  if (!news) return fail(news.error());
  auto drafts = anyDraftArrived(db, arrived);
  if (!drafts) return fail(drafts.error());
  if (*drafts) return mailthreads::refresh(db, threadId, mailthreads::Rows::listNow);
  bool fresh = lastDate.empty();
  if (fresh ? stored != news->size() : news->front().date < lastDate)
    return mailthreads::refresh(db, threadId, mailthreads::Rows::listNow);

  SummaryParts parts(false);
  parts.met.insert(ownEmail);
  if (!fresh) {
    parts.hasAttachments = hadAttachments;
    if (auto ok = decode(participants, parts.participants); !ok) return ok;
    for (const auto& a : parts.participants) parts.met.insert(a.Email);
    // The subject is the earliest one that is not empty. A stored list subject that is empty
    // means no stored message has one; otherwise, when an arrival has one, the stored messages
    // say whether theirs comes first.
    bool arrivalSubject = std::any_of(news->begin(), news->end(), [](const auto& m) { return !m.subject.empty(); });
    if (!listSubject.empty() && arrivalSubject) {
      // Messages of one date count in the order they were stored, as in a rebuild.
      auto first = db.maybe<std::string>(
          "SELECT subject FROM messages WHERE thread_id = ? AND subject <> '' ORDER BY date, rowid LIMIT 1", threadId);
      if (!first) return fail(first.error());
      if (*first) parts.subject = **first;
    }
  }
  for (const auto& m : *news) parts.add(m);
  return writeRows(db, threadId, doc, fresh, parts, news->back(), mailthreads::Rows::listNow);
}

}  // namespace

Status Store::refreshThread(Tx& tx, const std::string& threadId) {
  mailsql::Queries q(tx.db());
  return mailthreads::refresh(q, threadId);
}

Status mailthreads::refresh(mailsql::Queries& db, const std::string& threadId, Rows rows) {
  auto doc = db.one<std::int64_t>("SELECT doc FROM threads WHERE id = ?", threadId);
  if (!doc) return fail(doc.error());
  auto lastDate = db.one<std::string>("SELECT last_date FROM threads WHERE id = ?", threadId);
  if (!lastDate) return fail(lastDate.error());
  auto ownEmail = db.one<std::string>(
      "SELECT a.email FROM threads t JOIN accounts a ON a.id = t.account_id WHERE t.id = ?", threadId);
  if (!ownEmail) return fail(ownEmail.error());

  bool searchText = rows != Rows::listNow;
  std::vector<StoredMessage> messages;
  auto read = mailsql::eachRow(
      db.query("SELECT m.sender, m.recipients, m.cc, m.date, m.body, m.attachments, m.subject, "
               "EXISTS (SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id "
               "WHERE l.message_id = m.id AND b.role = 'drafts') "
               "FROM messages m WHERE m.thread_id = ? ORDER BY m.date",
               threadId),
      [&](sql::Stmt& row) -> Status {
        StoredMessage m;
        if (auto ok = decode(row.text(0), m.sender); !ok) return ok;
        if (auto ok = decode(row.text(1), m.to); !ok) return ok;
        if (auto ok = decode(row.text(2), m.cc); !ok) return ok;
        m.date = row.text(3);
        m.body = row.text(4);
        // The list row only asks whether there are attachments; an empty list is stored as "[]".
        std::string attachments = row.text(5);
        if (searchText || attachments != "[]")
          if (auto ok = decode(attachments, m.attachments); !ok) return ok;
        m.anyAttachment = !m.attachments.empty();
        m.subject = row.text(6);
        m.draft = row.int64(7) != 0;
        messages.push_back(std::move(m));
        return {};
      });
  if (!read) return read;
  if (messages.empty()) return {};

  SummaryParts parts(searchText);
  parts.met.insert(*ownEmail);
  for (const auto& m : messages) parts.add(m);
  return writeRows(db, threadId, *doc, lastDate->empty(), parts, messages.back(), rows);
}

Status mailthreads::extend(mailsql::Queries& db, const std::string& threadId,
                           const std::vector<const incomingMessage*>& arrived, Rows rows) {
  if (arrived.empty()) return {};  // only new copies of known messages: nothing shown changes
  if (rows == Rows::listNow) return extendListRow(db, threadId, arrived);
  // A search row left stale by an earlier import does not hold every stored message: appending
  // to it would lose them.
  auto st = db.query(
      "SELECT t.doc, t.last_date, t.participants, t.has_attachments, a.email, s.subject, s.people, s.body "
      "FROM threads t JOIN accounts a ON a.id = t.account_id JOIN search s ON s.rowid = t.doc "
      "WHERE t.id = ? AND t.doc NOT IN (SELECT doc FROM search_stale)",
      threadId);
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  if (!*row) return refreshIfPresent(db, threadId);  // no summary yet, or a stale one: built from all messages
  std::int64_t doc = (*st)->int64(0);
  std::string lastDate = (*st)->text(1), participants = (*st)->text(2), ownEmail = (*st)->text(4);
  SummaryParts parts(true);
  parts.hasAttachments = (*st)->int64(3) != 0;
  parts.subject = (*st)->text(5);
  parts.people.text = (*st)->text(6);
  parts.body.text = (*st)->text(7);
  parts.people.first = parts.body.first = false;
  (void)(*st)->reset();
  if (lastDate.empty()) return refresh(db, threadId);

  auto news = arrivedInOrder(arrived, true);
  if (!news) return fail(news.error());
  auto drafts = anyDraftArrived(db, arrived);
  if (!drafts) return fail(drafts.error());
  if (*drafts || news->front().date < lastDate) return refresh(db, threadId);

  if (auto ok = decode(participants, parts.participants); !ok) return ok;
  parts.met.insert(ownEmail);
  for (const auto& a : parts.participants) parts.met.insert(a.Email);
  for (const auto& m : *news) parts.add(m);
  return writeRows(db, threadId, doc, false, parts, news->back(), Rows::both);
}

}  // namespace velmora
