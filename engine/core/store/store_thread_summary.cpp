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

  std::string subject;
  for (const auto& m : messages)
    if (!m.subject.empty()) {
      subject = m.subject;
      break;
    }
  std::vector<Address> participants;
  std::set<std::string> seen{*ownEmail};
  auto meet = [&](const Address& a) {
    if (seen.insert(a.Email).second) participants.push_back(a);
  };
  bool hasAttachments = false;
  Joiner people(' '), body('\n');
  for (const auto& m : messages) {
    meet(m.sender);
    for (const auto& a : m.to) meet(a);
    hasAttachments = hasAttachments || !m.attachments.empty();
    people.add(m.sender.Name).add(m.sender.Email);
    for (const auto* list : {&m.to, &m.cc})
      for (const auto& a : *list) people.add(a.Name).add(a.Email);
    body.add(m.body);
    for (const auto& att : m.attachments) body.add(att.Name);
  }

  const auto& latest = messages.back();
  auto upd = db.run(
      "UPDATE threads SET subject = CASE WHEN ? = '' THEN subject ELSE ? END, snippet = ?, participants = ?, "
      "last_date = ?, has_attachments = ? WHERE id = ?",
      subject, subject, snippet(latest.body), columnJSON(participants), latest.date, hasAttachments, threadId);
  if (!upd) return fail(upd.error());
  if (auto r = db.run("DELETE FROM search WHERE rowid = ?", *doc); !r) return fail(r.error());
  if (auto r = db.run("INSERT INTO search (rowid, subject, people, body) VALUES (?, ?, ?, ?)", *doc, subject, people.text,
                      body.text);
      !r)
    return fail(r.error());
  return {};
}

}  // namespace velmora
