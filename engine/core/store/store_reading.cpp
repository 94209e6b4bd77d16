// The read side of the mail: accounts, folders with unread counts, the mailbox
// views with optional full-text search, and the detail of one thread.
#include <nlohmann/json.hpp>

#include "core/attachments/safe_name.hpp"
#include "core/store/column_json.hpp"
#include "core/store/fts_query.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/sql_rows.hpp"

namespace velmora::mailread {

using sqlrows::Arg;
using sqlrows::exec;
using sqlrows::Stmt;

// The folder list is the thread's own column, kept in step with the listings by triggers (the
// schema), so a list of tens of thousands of threads reads one row per thread.
const char* const kSummaryColumns =
    "t.id, t.account_id, t.subject, t.snippet, t.participants, t.last_date, t.unread, t.starred, "
    "t.has_attachments, t.mailbox_ids";
const char* const kReplyPeopleColumn = "t.reply_people";

namespace {

// A thread is out of trash when no trash folder lists it.
const char* const kOutOfTrash =
    "NOT EXISTS (SELECT 1 FROM thread_mailboxes x JOIN mailboxes xm ON xm.id = x.mailbox_id "
    "WHERE x.thread_id = t.id AND xm.role = 'trash')";

// The column's text in SQLite's own buffer, valid until the row moves on: for columns that are
// only parsed, never kept.
std::string_view columnView(sqlite3_stmt* row, int col) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(row, col))) : std::string_view();
}

template <class T>
bool decodeList(const std::string& text, std::vector<T>& out) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return false;
  if (parsed.is_null()) return true;
  if (!parsed.is_array()) return false;
  for (const auto& item : parsed) {
    T value;
    if (!fromJSON(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

template <class T, class Scan>
Result<std::vector<T>> collect(Stmt& st, Scan scan) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto item = scan(st);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
}

std::vector<Arg> asArgs(const std::vector<std::string>& texts) {
  return std::vector<Arg>(texts.begin(), texts.end());
}

}  // namespace

Status scanSummaryInto(sqlite3_stmt* row, Thread& t) {
  t.id.assign(columnView(row, 0));
  t.accountId.assign(columnView(row, 1));
  t.subject.assign(columnView(row, 2));
  t.snippet.assign(columnView(row, 3));
  if (!columnjson::readAddressList(columnView(row, 4), t.participants))
    return fail(Error{"thread " + t.id + ": stored participants are not valid JSON"});
  t.lastDate.assign(columnView(row, 5));
  t.unread = sqlite3_column_int64(row, 6) != 0;
  t.starred = sqlite3_column_int64(row, 7) != 0;
  t.hasAttachments = sqlite3_column_int64(row, 8) != 0;
  if (!columnjson::readTextList(columnView(row, 9), t.mailboxIds))
    return fail(Error{"thread " + t.id + ": mailbox list is not valid JSON"});
  t.replyPeople.clear();
  if (sqlite3_column_count(row) > 10 && !columnjson::readAddressList(columnView(row, 10), t.replyPeople))
    return fail(Error{"thread " + t.id + ": stored reply people are not valid JSON"});
  t.messages.clear();
  return {};
}

Result<Thread> scanSummary(sqlite3_stmt* row) {
  Thread t;
  if (auto s = scanSummaryInto(row, t); !s) return fail(s.error());
  return t;
}

Result<std::vector<Account>> accounts(sqlite3* db) {
  auto st = Stmt::prepare(db, "SELECT id, name, email, provider, color FROM accounts ORDER BY position");
  if (!st) return fail(st.error());
  return collect<Account>(*st, [](Stmt& s) -> Result<Account> {
    return Account{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), std::nullopt};
  });
}

Result<std::vector<Mailbox>> mailboxes(sqlite3* db) {
  auto st = Stmt::prepare(
      db,
      std::string("SELECT m.id, m.account_id, m.name, m.role, m.parent_id, CASE WHEN m.role = 'starred' THEN "
                  "(SELECT count(*) FROM threads t WHERE t.account_id = m.account_id AND t.starred = 1 AND "
                  "t.unread = 1 AND ") +
          kOutOfTrash +
          ") ELSE (SELECT count(*) FROM thread_mailboxes tm JOIN threads t ON t.id = tm.thread_id "
          "WHERE tm.mailbox_id = m.id AND t.unread = 1) END, m.selectable FROM mailboxes m ORDER BY m.position");
  if (!st) return fail(st.error());
  return collect<Mailbox>(*st, [](Stmt& s) -> Result<Mailbox> {
    return Mailbox{s.text(0), s.text(1), s.text(2), s.optText(3), s.optText(4), s.integer(5), s.integer(6) != 0};
  });
}

namespace {

// How a view tests membership. A search narrows the list to few rows first, so testing each
// surviving row with an indexed EXISTS is cheapest. A plain list visits every thread in date
// order (no sort of the whole list), so it tests the thread's own folder column against the
// role's few folders, read first: a compare per row instead of a B-tree search.
enum class Shape { perRow, wholeSet };

// The ids of the folders with `role` (of one account when it is given), as a JSON list for
// lists_any.
Result<std::string> roleFolders(sqlite3* db, const std::string& role, const std::string* account) {
  auto st = Stmt::prepare(db,
                          account ? "SELECT json_group_array(id) FROM mailboxes WHERE role = ? AND account_id = ?"
                                  : "SELECT json_group_array(id) FROM mailboxes WHERE role = ?",
                          account ? std::vector<Arg>{role, *account} : std::vector<Arg>{role});
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::string("[]");
  return st->text(0);
}

// Appends the test that no trash folder lists the thread, and its argument.
Status addOutOfTrash(sqlite3* db, Shape shape, ViewFilter& view) {
  if (shape == Shape::perRow) {
    view.condition += kOutOfTrash;
    return {};
  }
  auto trash = roleFolders(db, "trash", nullptr);
  if (!trash) return fail(trash.error());
  view.condition += "NOT lists_any(t.mailbox_ids, ?)";
  view.args.push_back(std::move(*trash));
  return {};
}

// Appends the test that a folder with `role` (of `account` when given) lists the thread.
Status addListedInRole(sqlite3* db, Shape shape, const std::string& role, const std::string* account,
                       ViewFilter& view) {
  if (shape == Shape::perRow) {
    view.condition += "EXISTS (SELECT 1 FROM thread_mailboxes l JOIN mailboxes lm ON lm.id = l.mailbox_id "
                      "WHERE l.thread_id = t.id AND lm.role = ?";
    view.condition += account ? " AND lm.account_id = ?)" : ")";
    view.args.push_back(role);
    if (account) view.args.push_back(*account);
    return {};
  }
  auto folders = roleFolders(db, role, account);
  if (!folders) return fail(folders.error());
  view.condition += "lists_any(t.mailbox_ids, ?)";
  view.args.push_back(std::move(*folders));
  return {};
}

Result<ViewFilter> viewFilter(sqlite3* db, const std::string& account, const std::string& key, Shape shape) {
  ViewFilter view;
  const std::string* ofAccount = account == "all" ? nullptr : &account;
  if (key == "unread") {
    view.condition = "t.unread = 1 AND ";
    if (auto s = addListedInRole(db, shape, "inbox", ofAccount, view); !s) return fail(s.error());
    view.condition += " AND ";
    if (auto s = addOutOfTrash(db, shape, view); !s) return fail(s.error());
    return view;
  }
  if (account == "all") {
    if (key == "starred") {
      view.condition = "t.starred = 1 AND ";
      if (auto s = addOutOfTrash(db, shape, view); !s) return fail(s.error());
      return view;
    }
    if (auto s = addListedInRole(db, shape, key, nullptr, view); !s) return fail(s.error());
    return view;
  }
  auto st = Stmt::prepare(db, "SELECT role FROM mailboxes WHERE id = ? AND account_id = ?", {key, account});
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  if (st->optText(0) == std::optional<std::string>("starred")) {
    view.condition = "t.account_id = ? AND t.starred = 1 AND ";
    view.args.push_back(account);
    if (auto s = addOutOfTrash(db, shape, view); !s) return fail(s.error());
    return view;
  }
  return ViewFilter{"t.id IN (SELECT thread_id FROM thread_mailboxes WHERE mailbox_id = ?)", {key}};
}

}  // namespace

Result<ViewFilter> filter(sqlite3* db, const std::string& account, const std::string& key) {
  return viewFilter(db, account, key, Shape::perRow);
}

namespace {

Result<Stmt> viewStatement(sqlite3* db, const std::string& account, const std::string& key,
                           const std::string& search, std::optional<std::size_t> limit = std::nullopt) {
  std::string q = ftsQuery(search);
  auto view = viewFilter(db, account, key, q.empty() ? Shape::wholeSet : Shape::perRow);
  if (!view) return fail(view.error());
  std::string condition = view->condition;
  auto args = asArgs(view->args);
  if (!q.empty()) {
    // A row-id lookup of the matching search rows against the thread's doc.
    condition += " AND t.doc IN (SELECT rowid FROM search WHERE search MATCH ?)";
    args.emplace_back(std::move(q));
  }
  std::string order = " ORDER BY t.last_date DESC";
  if (limit) {
    // The first rows of the same order: the short answer is the head of the whole one.
    order += " LIMIT ?";
    args.emplace_back(static_cast<std::int64_t>(*limit));
  }
  return Stmt::prepare(db,
                       std::string("SELECT ") + kSummaryColumns + ", " + kReplyPeopleColumn + " FROM threads t WHERE " +
                           condition + order,
                       args);
}

}  // namespace

Result<std::vector<Thread>> threads(sqlite3* db, const std::string& account, const std::string& key,
                                    const std::string& search) {
  auto st = viewStatement(db, account, key, search);
  if (!st) return fail(st.error());
  return collect<Thread>(*st, [](Stmt& s) { return scanSummary(s.raw()); });
}

namespace {

// The lists of a summary row, decoded into memory that is reused from row to row.
struct SummaryLists {
  std::vector<std::string> mailboxIds;
  std::vector<Address> participants, replyPeople;
};

void writeAddresses(json::Writer& out, const std::vector<Address>& list) {
  out.beginArray();
  for (const auto& a : list) {
    out.beginObject();
    out.key("name").string(a.Name);
    out.key("email").string(a.Email);
    out.endObject();
  }
  out.endArray();
}

// One summary row written straight from its columns: the text the thread record's encoder gives
// a summary (no "messages"), without copying every column into a record first. A stored list
// already in the writer's form goes out as it is; any other is read and written again. Both
// lists are checked before anything of the row is written, so a broken row adds nothing.
Status writeSummaryRow(sqlite3_stmt* row, SummaryLists& lists, json::Writer& out) {
  const std::string_view participants = columnView(row, 4), mailboxIds = columnView(row, 9),
                         replyPeople = columnView(row, 10);
  const bool participantsAsStored = columnjson::isWrittenAddressList(participants);
  const bool mailboxIdsAsStored = columnjson::isWrittenTextList(mailboxIds);
  const bool replyPeopleAsStored = columnjson::isWrittenAddressList(replyPeople);
  if (!participantsAsStored && !columnjson::readAddressList(participants, lists.participants))
    return fail(Error{"thread " + std::string(columnView(row, 0)) + ": stored participants are not valid JSON"});
  if (!replyPeopleAsStored && !columnjson::readAddressList(replyPeople, lists.replyPeople))
    return fail(Error{"thread " + std::string(columnView(row, 0)) + ": stored reply people are not valid JSON"});
  if (!mailboxIdsAsStored && !columnjson::readTextList(mailboxIds, lists.mailboxIds))
    return fail(Error{"thread " + std::string(columnView(row, 0)) + ": mailbox list is not valid JSON"});
  out.beginObject();
  out.key("id").string(columnView(row, 0));
  out.key("accountId").string(columnView(row, 1));
  out.key("mailboxIds");
  if (mailboxIdsAsStored) {
    out.encoded(mailboxIds);
  } else {
    out.beginArray();
    for (const auto& id : lists.mailboxIds) out.string(id);
    out.endArray();
  }
  out.key("subject").string(columnView(row, 2));
  out.key("snippet").string(columnView(row, 3));
  out.key("participants");
  if (participantsAsStored)
    out.encoded(participants);
  else
    writeAddresses(out, lists.participants);
  out.key("lastDate").string(columnView(row, 5));
  out.key("unread").boolean(sqlite3_column_int64(row, 6) != 0);
  out.key("starred").boolean(sqlite3_column_int64(row, 7) != 0);
  out.key("hasAttachments").boolean(sqlite3_column_int64(row, 8) != 0);
  // As the record's encoder does: an empty list is left out.
  if (replyPeopleAsStored ? replyPeople != "[]" : !lists.replyPeople.empty()) {
    out.key("replyPeople");
    if (replyPeopleAsStored)
      out.encoded(replyPeople);
    else
      writeAddresses(out, lists.replyPeople);
  }
  out.endObject();
  return {};
}

}  // namespace

Status writeThreadsJSON(sqlite3* db, const std::string& account, const std::string& key, const std::string& search,
                        const TextSink& sink, std::optional<std::size_t> limit) {
  auto st = viewStatement(db, account, key, search, limit);
  if (!st) return fail(st.error());
  // A list of every thread runs to tens of megabytes. It leaves in pieces as it is read, so the
  // text never exists whole: the same small buffer and the same list memory serve every row, and
  // a row costs no allocation once they have grown to fit.
  json::Writer out;
  out.reserve(kPieceBytes + kPieceBytes / 4);
  out.beginArray();
  SummaryLists lists;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (auto s = writeSummaryRow(st->raw(), lists, out); !s) return fail(s.error());
    if (out.text().size() >= kPieceBytes) {
      if (!sink(out.text())) return {};
      out.clearText();
    }
  }
  out.endArray();
  sink(out.text());
  return {};
}

namespace {

Result<Thread> readThread(sqlite3* reader, const std::string& threadId) {
  auto summary = Stmt::prepare(
      reader, std::string("SELECT ") + kSummaryColumns + ", " + kReplyPeopleColumn + " FROM threads t WHERE t.id = ?",
      {threadId});
  if (!summary) return fail(summary.error());
  auto row = summary->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  auto thread = scanSummary(summary->raw());
  if (!thread) return thread;

  auto st = Stmt::prepare(reader,
                          "SELECT m.id, m.sender, m.recipients, m.cc, m.date, m.body, m.attachments, m.subject, "
                          "m.html, EXISTS (SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = "
                          "l.mailbox_id WHERE l.message_id = m.id AND b.role = 'drafts') "
                          "FROM messages m WHERE m.thread_id = ? ORDER BY m.date",
                          {threadId});
  if (!st) return fail(st.error());
  auto messages = collect<Message>(*st, [&](Stmt& s) -> Result<Message> {
    Message m;
    m.id = s.text(0);
    m.threadId = threadId;
    auto sender = nlohmann::json::parse(s.text(1), nullptr, false);
    if (sender.is_discarded() || !fromJSON(sender, m.from) || !decodeList(s.text(2), m.to) ||
        !decodeList(s.text(3), m.cc) || !decodeList(s.text(6), m.attachments))
      return fail(Error{"message " + m.id + ": stored JSON is not valid"});
    m.date = s.text(4);
    m.body = s.text(5);
    m.subject = s.text(7);
    m.html = s.text(8);
    m.draft = s.integer(9) != 0;
    // An attachment is shown by the name it is saved under: what a sender's name could disguise
    // (direction controls, path separators) is gone from both.
    for (auto& a : m.attachments) a.Name = safeName(a.Name);
    return m;
  });
  if (!messages) return fail(messages.error());
  thread->messages = std::move(*messages);
  return thread;
}

}  // namespace

Result<Thread> threadDetail(sqlite3* reader, const std::string& threadId) {
  // One read transaction, so that the summary and the messages come from one committed state.
  if (auto begun = exec(reader, "BEGIN"); !begun) return fail(begun.error());
  auto thread = readThread(reader, threadId);
  (void)exec(reader, "COMMIT");
  return thread;
}

}  // namespace velmora::mailread
