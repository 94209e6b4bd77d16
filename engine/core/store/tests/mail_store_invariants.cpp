// The checker run after every mail-store scenario. It derives each thread's rows again from
// the messages and locations with its own code and reports every difference.
#include <fmt/format.h>

#include "core/mime/quotes.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

// Every column is kept as text, so flags are compared as "0" and "1".
struct Row {
  std::vector<std::string> cols;
};

// Collects the whole result before returning, so the loops below can run further queries for each
// row while no statement or writer handle of the outer query is still held.
std::vector<Row> rows(Store& store, const std::string& sqlText) {
  std::vector<Row> out;
  auto c = store.writer();
  auto st = c->query(sqlText);
  if (!st) return out;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    Row row;
    for (int i = 0; i < st->columns(); ++i) row.cols.push_back(st->text(i));
    out.push_back(std::move(row));
  }
  return out;
}

// The separator goes before each part but the first: {"a", "b"} with " " gives "a b". An empty
// part still gets its separator.
std::string joinAll(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

// Looks first for rows that point at nothing, then derives each thread's values from its messages
// and, where that is possible, from its locations. An empty result means no difference was found.
std::vector<std::string> MailStoreTest::invariantProblems() {
  std::vector<std::string> problems;
  // The {:?} format quotes and escapes both values, so a line break inside a search body shows up
  // as \n in the report.
  auto expectEq = [&](const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) problems.push_back(fmt::format("{}: stored {:?} but derived {:?}", what, got, want));
  };
  Store& s = *store;

  // One full-text row per thread, sharing the thread's row id; nothing dangling.
  for (const auto& r : rows(s, "SELECT t.id FROM threads t WHERE NOT EXISTS (SELECT 1 FROM search WHERE rowid = t.doc)"))
    problems.push_back("thread without search row: " + r.cols[0]);
  for (const auto& r : rows(s, "SELECT rowid FROM search WHERE rowid NOT IN (SELECT doc FROM threads)"))
    problems.push_back("search row without thread: " + r.cols[0]);
  for (const auto& r : rows(s, "SELECT id FROM threads t WHERE NOT EXISTS (SELECT 1 FROM messages WHERE thread_id = t.id)"))
    problems.push_back("thread without messages: " + r.cols[0]);
  for (const auto& r : rows(s, "SELECT id FROM messages WHERE thread_id NOT IN (SELECT id FROM threads)"))
    problems.push_back("message without thread: " + r.cols[0]);
  for (const auto& r : rows(s, "SELECT mailbox_id, uid FROM message_locations WHERE message_id NOT IN (SELECT id FROM messages)"))
    problems.push_back("location without message: " + r.cols[0]);
  for (const auto& r : rows(s, "SELECT thread_id FROM thread_mailboxes WHERE thread_id NOT IN (SELECT id FROM threads)"))
    problems.push_back("listing without thread: " + r.cols[0]);
  for (const auto& r : rows(s, "SELECT ref FROM message_refs WHERE message_id NOT IN (SELECT id FROM messages)"))
    problems.push_back("reference without message: " + r.cols[0]);

  // The columns are addressed by position below: 1 is the search row id, 9 the account's own
  // address, 10 whether a change is still queued. Adding a column in the middle shifts them.
  auto threads = rows(s,
                      "SELECT t.id, t.doc, t.subject, t.snippet, t.participants, t.last_date, t.has_attachments, "
                      "t.unread, t.starred, a.email, "
                      "EXISTS(SELECT 1 FROM pending_changes p WHERE p.thread_id = t.id) "
                      "FROM threads t JOIN accounts a ON a.id = t.account_id");
  for (const auto& t : threads) {
    const std::string& id = t.cols[0];
    // Oldest first, which decides the subject, the snippet and the order of people. Messages with
    // equal dates come in no fixed order, so a scenario needs distinct minutes within a
    // conversation.
    auto msgs = rows(s, fmt::format("SELECT sender, recipients, cc, date, body, attachments, subject FROM messages "
                                    "WHERE thread_id = '{}' ORDER BY date",
                                    id));
    // Already reported above as a thread without messages.
    if (msgs.empty()) continue;
    std::string subject;
    // The oldest message that has a subject names the conversation.
    for (const auto& m : msgs)
      if (!m.cols[6].empty()) {
        subject = m.cols[6];
        break;
      }
    nlohmann::json participants = nlohmann::json::array();
    // Starting with the account's own address keeps it out of the participants: a message from
    // alice to me yields alice alone.
    std::set<std::string> met{t.cols[9]};
    std::vector<std::string> people, body;
    bool anyAttachment = false;
    for (const auto& m : msgs) {
      auto sender = nlohmann::json::parse(m.cols[0]);
      auto to = nlohmann::json::parse(m.cols[1]);
      auto cc = nlohmann::json::parse(m.cols[2]);
      auto files = nlohmann::json::parse(m.cols[5]);
      for (const auto& a : std::vector<nlohmann::json>{sender}) {
        if (met.insert(a["email"].get<std::string>()).second) participants.push_back(a);
      }
      // Cc addresses are left out of the participants, but they do enter the searchable people
      // below.
      for (const auto& a : to)
        if (met.insert(a["email"].get<std::string>()).second) participants.push_back(a);
      // The search text keeps repeats and the account's own address, unlike the participants.
      people.push_back(sender["name"].get<std::string>());
      people.push_back(sender["email"].get<std::string>());
      for (const auto* list : {&to, &cc})
        for (const auto& a : *list) {
          people.push_back(a["name"].get<std::string>());
          people.push_back(a["email"].get<std::string>());
        }
      body.push_back(m.cols[4]);
      // Attachment names follow the body of their own message, one per line: "Hello" with
      // report.pdf gives "Hello\nreport.pdf".
      for (const auto& f : files) body.push_back(f["name"].get<std::string>());
      anyAttachment = anyAttachment || !files.empty();
    }
    // When no message has a subject, the thread's own value is not compared; the search row must
    // still hold an empty one.
    if (!subject.empty()) expectEq(id + " subject", t.cols[2], subject);
    expectEq(id + " snippet", t.cols[3], snippet(msgs.back().cols[4]));
    // Parsing and dumping again removes differences in spacing and key order, so only the content
    // counts.
    expectEq(id + " participants", nlohmann::json::parse(t.cols[4]).dump(), participants.dump());
    expectEq(id + " last date", t.cols[5], msgs.back().cols[3]);
    expectEq(id + " attachments flag", t.cols[6], anyAttachment ? "1" : "0");

    auto search = rows(s, fmt::format("SELECT subject, people, body FROM search WHERE rowid = {}", t.cols[1]));
    // A missing search row was reported above.
    if (search.size() == 1) {
      expectEq(id + " search subject", search[0].cols[0], subject);
      expectEq(id + " search people", search[0].cols[1], joinAll(people, " "));
      expectEq(id + " search body", search[0].cols[2], joinAll(body, "\n"));
    }

    bool pending = t.cols[10] == "1";
    auto locs = rows(s, fmt::format("SELECT l.mailbox_id, l.seen, l.flagged FROM message_locations l JOIN messages m ON "
                                    "m.id = l.message_id WHERE m.thread_id = '{}'",
                                    id));
    // A queued change puts the thread ahead of its locations, so the two may differ until it is
    // done. Without locations there is nothing to derive flags or folders from.
    if (pending || locs.empty()) continue;
    bool unread = false, starred = false;
    std::set<std::string> boxes;
    for (const auto& l : locs) {
      boxes.insert(l.cols[0]);
      // One copy is enough for either flag: a seen, unflagged copy beside an unseen, flagged one
      // makes the thread both unread and starred.
      unread = unread || l.cols[1] == "0";
      starred = starred || l.cols[2] == "1";
    }
    expectEq(id + " unread", t.cols[7], unread ? "1" : "0");
    expectEq(id + " starred", t.cols[8], starred ? "1" : "0");
    // Compared as sets, since several copies in one folder make a single listing.
    std::set<std::string> listed;
    for (const auto& r : rows(s, fmt::format("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '{}'", id)))
      listed.insert(r.cols[0]);
    if (listed != boxes) problems.push_back(id + ": listings differ from the folders holding its copies");
  }
  return problems;
}

}  // namespace velmora::mailtest
