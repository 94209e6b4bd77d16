// A thread's list row and its full-text row are derived from its messages, so they can be
// rebuilt whenever messages arrive, leave or move between threads.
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
  std::vector<Attachment> attachments;
  std::string subject;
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
  std::string subject;
  std::vector<Address> participants;
  std::set<std::string> met;
  bool hasAttachments = false;
  Joiner people{' '}, body{'\n'};

  void add(const StoredMessage& m) {
    if (subject.empty()) subject = m.subject;
    auto meet = [&](const Address& a) {
      if (met.insert(a.Email).second) participants.push_back(a);
    };
    meet(m.sender);
    for (const auto& a : m.to) meet(a);
    hasAttachments = hasAttachments || !m.attachments.empty();
    people.add(m.sender.Name).add(m.sender.Email);
    for (const auto* list : {&m.to, &m.cc})
      for (const auto& a : *list) people.add(a.Name).add(a.Email);
    body.add(m.body);
    for (const auto& att : m.attachments) body.add(att.Name);
  }
};

Status writeSummary(mailsql::Queries& db, const std::string& threadId, std::int64_t doc, const SummaryParts& parts,
                    const StoredMessage& latest) {
  auto upd = db.run(
      "UPDATE threads SET subject = CASE WHEN ? = '' THEN subject ELSE ? END, snippet = ?, participants = ?, "
      "last_date = ?, has_attachments = ? WHERE id = ?",
      parts.subject, parts.subject, snippet(latest.body), columnJSON(parts.participants), latest.date,
      parts.hasAttachments, threadId);
  if (!upd) return fail(upd.error());
  if (auto r = db.run("DELETE FROM search WHERE rowid = ?", doc); !r) return fail(r.error());
  if (auto r = db.run("INSERT INTO search (rowid, subject, people, body) VALUES (?, ?, ?, ?)", doc, parts.subject,
                      parts.people.text, parts.body.text);
      !r)
    return fail(r.error());
  return {};
}

// A new message as a full refresh would read it back from its stored row.
Result<StoredMessage> asStored(const incomingMessage& in) {
  const auto& m = in.message;
  StoredMessage out;
  if (auto ok = decode(columnJSON(m.sender), out.sender); !ok) return fail(ok.error());
  if (auto ok = decode(columnJSON(m.to), out.to); !ok) return fail(ok.error());
  if (auto ok = decode(columnJSON(m.cc), out.cc); !ok) return fail(ok.error());
  if (auto ok = decode(toJSON(m.attachments), out.attachments); !ok) return fail(ok.error());
  out.date = mailsql::utcMillis(m.date);
  out.body = m.body;
  out.subject = m.subject;
  return out;
}

}  // namespace

Status Store::refreshThread(Tx& tx, const std::string& threadId) {
  mailsql::Queries q(tx.db());
  return mailthreads::refresh(q, threadId);
}

Status mailthreads::refresh(mailsql::Queries& db, const std::string& threadId) {
  auto doc = db.one<std::int64_t>("SELECT doc FROM threads WHERE id = ?", threadId);
  if (!doc) return fail(doc.error());
  auto ownEmail = db.one<std::string>(
      "SELECT a.email FROM threads t JOIN accounts a ON a.id = t.account_id WHERE t.id = ?", threadId);
  if (!ownEmail) return fail(ownEmail.error());

  std::vector<StoredMessage> messages;
  auto read = mailsql::eachRow(
      db.query("SELECT sender, recipients, cc, date, body, attachments, subject FROM messages WHERE thread_id = ? "
               "ORDER BY date",
               threadId),
      [&](sql::Stmt& row) -> Status {
        StoredMessage m;
        if (auto ok = decode(row.text(0), m.sender); !ok) return ok;
        if (auto ok = decode(row.text(1), m.to); !ok) return ok;
        if (auto ok = decode(row.text(2), m.cc); !ok) return ok;
        m.date = row.text(3);
        m.body = row.text(4);
        if (auto ok = decode(row.text(5), m.attachments); !ok) return ok;
        m.subject = row.text(6);
        messages.push_back(std::move(m));
        return {};
      });
  if (!read) return read;
  if (messages.empty()) return {};

  SummaryParts parts;
  parts.met.insert(*ownEmail);
  for (const auto& m : messages) parts.add(m);
  return writeSummary(db, threadId, *doc, parts, messages.back());
}

Status mailthreads::extend(mailsql::Queries& db, const std::string& threadId,
                           const std::vector<const incomingMessage*>& arrived) {
  if (arrived.empty()) return {};  // only new copies of known messages: nothing shown changes
  auto st = db.query(
      "SELECT t.doc, t.last_date, t.participants, t.has_attachments, a.email, s.subject, s.people, s.body "
      "FROM threads t JOIN accounts a ON a.id = t.account_id JOIN search s ON s.rowid = t.doc WHERE t.id = ?",
      threadId);
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  if (!*row) return refreshIfPresent(db, threadId);  // no summary yet: built from all messages
  std::int64_t doc = (*st)->int64(0);
  std::string lastDate = (*st)->text(1), participants = (*st)->text(2), ownEmail = (*st)->text(4);
  SummaryParts parts;
  parts.hasAttachments = (*st)->int64(3) != 0;
  parts.subject = (*st)->text(5);
  parts.people.text = (*st)->text(6);
  parts.body.text = (*st)->text(7);
  parts.people.first = parts.body.first = false;
  (void)(*st)->reset();
  if (lastDate.empty()) return refresh(db, threadId);

  std::vector<StoredMessage> news;
  for (const auto* in : arrived) {
    auto m = asStored(*in);
    if (!m) return fail(m.error());
    news.push_back(std::move(*m));
  }
  // Stored order is by date, equal dates in the order they were stored: the new messages come
  // after every stored one only when none is dated earlier than the latest stored.
  std::stable_sort(news.begin(), news.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  if (news.front().date < lastDate) return refresh(db, threadId);

  if (auto ok = decode(participants, parts.participants); !ok) return ok;
  parts.met.insert(ownEmail);
  for (const auto& a : parts.participants) parts.met.insert(a.Email);
  for (const auto& m : news) parts.add(m);
  return writeSummary(db, threadId, doc, parts, news.back());
}

}  // namespace velmora
