/*
 * Finds the threads that fit a user's words, and picks from one thread the messages that bear on
 * them. A search turns the text into a plan, builds SQL conditions and their arguments side by
 * side, takes two counts, then reads ranked summaries under the same conditions as the second
 * count. The tail read takes the plan's words as plain substrings and looks for them in one
 * thread. Arguments are bound by position, so a condition and its arguments must be added in step.
 * No state is kept here between calls.
 */
#include "assistant/mail_search.hpp"

#include <algorithm>
#include <set>

#include "core/base/times.hpp"
#include "core/mime/message_date.hpp"
#include "core/store/fts_query.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/store.hpp"

namespace velmora::assistant {

namespace {

// Makes the inside of an SQL IN list, so 3 gives "?,?,?". Zero gives an empty string, and the
// callers here add the clause just for a non-empty list.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// SQL parameters count from 1, so with the default start args[0] goes to parameter 1. The first
// failed bind ends the loop.
Status bindTexts(sql::Stmt& st, const std::vector<std::string>& args, int from = 1) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (auto s = st.bind(from + static_cast<int>(i), args[i]); !s) return s;
  return {};
}

// A statement that yields no row counts as 0, while a failure to prepare, bind or step is returned
// as an error.
Result<std::int64_t> count(Conn& conn, const std::string& sql, const std::vector<std::string>& args) {
  auto st = conn->prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = bindTexts(*st, args); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->int64(0) : 0;
}

// Reads columns by position: id, sender, date, body, subject, attachments. The SELECT in
// threadRelevantTail must keep that order. The thread id is not selected, so the caller passes it
// in.
Result<Message> scanMessage(const sql::Stmt& st, const std::string& threadId) {
  Message m;
  m.id = st.text(0);
  m.threadId = threadId;
  // With exceptions turned off, malformed JSON comes back as a discarded value, so a damaged
  // sender turns into an error result instead of a throw.
  auto sender = nlohmann::json::parse(st.text(1), nullptr, false);
  if (sender.is_discarded() || !fromJSON(sender, m.from)) return fail("message sender could not be read");
  m.date = st.text(2);
  m.body = st.text(3);
  m.subject = st.text(4);
  auto list = nlohmann::json::parse(st.text(5), nullptr, false);
  if (list.is_discarded() || !list.is_array()) return fail("message attachments could not be read");
  for (const auto& item : list) {
    Attachment a;
    if (!fromJSON(item, a)) return fail("message attachments could not be read");
    m.attachments.push_back(std::move(a));
  }
  return m;
}

}  // namespace

// An empty list passes without a look at the accounts; to the search it means no account filter.
Status validateMailSearchAccounts(Store& store, const std::vector<std::string>& accountIds) {
  if (accountIds.size() > 20) return fail(requestInvalid());
  if (accountIds.empty()) return {};
  auto accounts = store.Accounts();
  if (!accounts) return fail(accounts.error());
  std::set<std::string> known, seen;
  for (const auto& a : *accounts) known.insert(a.id);
  for (const auto& id : accountIds) {
    // insert reports false for an id already seen, so {a, a} is refused at its second entry even
    // when a is a stored account.
    if (id.empty() || id.size() > 256 || !seen.insert(id).second || !known.contains(id))
      return fail(problem("Choose valid local accounts for the mailbox search."));
  }
  return {};
}

// indexedThreads counts what the accounts and the scope allow, and matchedThreads counts what the
// plan's conditions leave of that. The limit caps the summaries and not the counts: 40 matches
// with a limit of 10 give matchedThreads 40 and ten threads.
Result<MailSearchResult> searchAIThreadsInScope(Store& store, const std::string& text,
                                                const std::vector<std::string>& accountIds, int limit,
                                                const std::optional<MailScope>& scope) {
  if (limit < 1 || limit > 10 || accountIds.size() > 20) return fail(requestInvalid());
  MailSearchPlan plan = planAIMailSearch(text);
  // In the unread view the words of the text no longer narrow the search, and the result falls
  // back to newest first. A reply filter found in the text stays in force.
  if (scope && scope->mailboxKey == "unread") {
    plan.terms.clear();
    plan.unread = true;
  }
  MailSearchResult result;
  if (plan.unread) result.info.filters.push_back("unread");
  if (plan.needsReply) result.info.filters.push_back("needs_reply_heuristic");
  result.info.replyHeuristic = plan.needsReply;

  std::string accountClause;
  std::vector<std::string> accountArgs = accountIds;
  if (!accountIds.empty()) accountClause = " WHERE t.account_id IN (" + placeholders(accountIds.size()) + ")";
  std::string scopeCondition;
  std::vector<std::string> scopeArgs;
  if (scope) {
    auto view = store.filter(scope->accountId, scope->mailboxKey);
    if (!view) return fail(view.error());
    // The view's condition is bracketed so that an OR inside it cannot escape the ANDs around it.
    // Both statements must call the threads table t, because this text refers to t.id.
    scopeCondition = "(" + view->condition +
                     ") AND NOT EXISTS (SELECT 1 FROM thread_mailboxes tm JOIN mailboxes m ON m.id = tm.mailbox_id\n"
                     "\tWHERE tm.thread_id = t.id AND m.role = 'trash')";
    scopeArgs = view->args;
    // The view's own query filters through a subquery, which keeps it apart from the joined search
    // table that the plan's terms match and rank.
    if (std::string q = ftsQuery(scope->query); !q.empty()) {
      scopeCondition += " AND t.doc IN (SELECT rowid FROM search WHERE search MATCH ?)";
      scopeArgs.push_back(q);
    }
  }
  std::string indexedSql = "SELECT COUNT(*) FROM threads t" + accountClause;
  std::vector<std::string> indexedArgs = accountArgs;
  if (scope) {
    indexedSql += (accountClause.empty() ? " WHERE " : " AND ") + scopeCondition;
    indexedArgs.insert(indexedArgs.end(), scopeArgs.begin(), scopeArgs.end());
  }

  std::string from = "threads t JOIN accounts a ON a.id = t.account_id";
  std::vector<std::string> conditions, args;
  if (!plan.terms.empty()) {
    from += " JOIN search ON search.rowid = t.doc";
    conditions.push_back("search MATCH ?");
    std::string joined;
    // Terms are joined with OR, so one hit is enough to match and the ranking sorts out the rest.
    // The whole expression is a single argument: "invoice"* OR "berlin"*.
    for (const auto& t : plan.terms) joined += (joined.empty() ? "" : " OR ") + t;
    args.push_back(joined);
  }
  if (plan.unread) conditions.push_back("t.unread = 1");
  // A thread passes when its latest message did not come from the account's own address. COALESCE
  // turns a missing sender into an empty string, since a comparison with NULL would drop the
  // thread without a word.
  if (plan.needsReply)
    conditions.push_back(
        "COALESCE((SELECT casefold(json_extract(m.sender, '$.email')) FROM messages m WHERE m.thread_id = t.id "
        "ORDER BY m.date DESC, m.id DESC LIMIT 1), '') <> casefold(a.email)");
  if (!accountIds.empty()) {
    conditions.push_back("t.account_id IN (" + placeholders(accountIds.size()) + ")");
    args.insert(args.end(), accountIds.begin(), accountIds.end());
  }
  if (scope) {
    conditions.push_back(scopeCondition);
    args.insert(args.end(), scopeArgs.begin(), scopeArgs.end());
  }
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) where += (i ? " AND " : " WHERE ") + conditions[i];

  // Runs ahead of the counts and the ranked read, so those three see the index as this step leaves
  // it; if it fails, the search ends.
  if (auto ok = store.WriteStaleSearchRows(); !ok) return fail(ok.error());
  Conn conn = store.writer();
  auto indexed = count(conn, indexedSql, indexedArgs);
  if (!indexed) return fail(indexed.error());
  auto matched = count(conn, "SELECT COUNT(*) FROM " + from + where, args);
  if (!matched) return fail(matched.error());
  result.info.indexedThreads = *indexed;
  result.info.matchedThreads = *matched;

  // bm25 gives better matches lower values, hence the ascending order, with newer threads first
  // among equals. It needs a MATCH on the search table, so a plan without terms sorts by date
  // alone.
  std::string rows = std::string("SELECT ") + mailread::kSummaryColumns + " FROM " + from + where +
                     (plan.terms.empty() ? " ORDER BY t.last_date DESC" : " ORDER BY bm25(search, 6.0, 3.0, 1.0), t.last_date DESC") +
                     " LIMIT ?";
  auto st = conn->prepare(rows);
  if (!st) return fail(st.error());
  if (auto b = bindTexts(*st, args); !b) return fail(b.error());
  // The limit follows the shared arguments: one match expression and two account ids fill
  // parameters 1 to 3, and the limit goes to 4.
  if (auto b = st->bind(static_cast<int>(args.size()) + 1, limit); !b) return fail(b.error());
  auto read = st->each([&](sql::Stmt& row) -> Status {
    auto t = mailread::scanSummary(row.raw());
    if (!t) return fail(t.error());
    result.threads.push_back(std::move(*t));
    return {};
  });
  if (!read) return fail(read.error());
  return result;
}

void sortOldestFirst(std::vector<Message>& messages) {
  struct Key {
    bool parsed;
    Instant time;
  };
  auto keyOf = [](const Message& m) {
    auto t = parseRFC3339(m.date);
    // The default instant is a filler that is never compared, as times are compared only when both
    // dates parsed.
    return Key{t.has_value(), t.value_or(Instant{})};
  };
  std::stable_sort(messages.begin(), messages.end(), [&](const Message& a, const Message& b) {
    Key ka = keyOf(a), kb = keyOf(b);
    if (ka.parsed != kb.parsed) return !ka.parsed;
    // Equal instants fall through to the text: 08:00Z and 10:00+02:00 on one day are the same
    // moment, and "08" sorts first.
    if (ka.parsed && ka.time != kb.time) return ka.time < kb.time;
    if (a.date != b.date) return a.date < b.date;
    return a.id < b.id;
  });
}

Result<Thread> threadRelevantTail(Store& store, const std::string& threadId, const std::string& query, int n) {
  if (n < 1 || n > 6) return fail(requestInvalid());
  Conn conn = store.writer();
  Thread thread;
  {
    // The block ends the summary statement's life before the message queries start.
    auto st = conn->prepare(std::string("SELECT ") + mailread::kSummaryColumns + " FROM threads t WHERE t.id = ?");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, threadId); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(itemNotFound());
    auto t = mailread::scanSummary(st->raw());
    if (!t) return fail(t.error());
    thread = std::move(*t);
  }
  std::vector<std::string> words;
  for (auto term : planAIMailSearch(query).terms) {
    // Takes the full-text quoting off again, so "invoice"* becomes invoice. instr then finds it
    // anywhere in a text, not just at the start of a word.
    std::size_t b = term.find_first_not_of("\"*"), e = term.find_last_not_of("\"*");
    if (b == std::string::npos) continue;
    words.push_back(term.substr(b, e - b + 1));
  }
  std::vector<Message> held;
  std::set<std::string> heldIds;
  auto collect = [&](sql::Stmt& st) -> Status {
    return st.each([&](sql::Stmt& row) -> Status {
      // Both queries below can return the same message, and the id check keeps it from being held
      // twice.
      if (heldIds.contains(row.text(0))) return {};
      auto m = scanMessage(row, thread.id);
      if (!m) return fail(m.error());
      heldIds.insert(m->id);
      held.push_back(std::move(*m));
      return {};
    });
  };
  const std::string columns = "SELECT id, sender, date, body, subject, attachments FROM messages";
  if (!words.empty()) {
    // Attachment names only: the JSON member names would match every message with attachments.
    std::string condition =
        "(instr(casefold(body), ?) > 0 OR instr(casefold(subject), ?) > 0 OR EXISTS (SELECT 1 FROM "
        "json_each(messages.attachments) WHERE instr(casefold(COALESCE(json_extract(json_each.value, '$.name'), "
        "'')), ?) > 0))";
    std::string sql = columns + " WHERE (";
    // Each word repeats the condition with its three parameters, so two words use 1 to 6, the
    // thread id is 7 and the limit 8.
    for (std::size_t i = 0; i < words.size(); ++i) sql += (i ? " OR " : "") + condition;
    sql += ") AND thread_id = ? ORDER BY date DESC, id DESC LIMIT ?";
    auto st = conn->prepare(sql);
    if (!st) return fail(st.error());
    int i = 0;
    for (const auto& w : words)
      for (int k = 0; k < 3; ++k)
        if (auto b = st->bind(++i, w); !b) return fail(b.error());
    if (auto b = st->bind(++i, thread.id); !b) return fail(b.error());
    if (auto b = st->bind(++i, std::min(n, 2)); !b) return fail(b.error());
    if (auto c = collect(*st); !c) return fail(c.error());
  }
  if (static_cast<int>(held.size()) < n) {
    auto st = conn->prepare(columns + " WHERE thread_id = ? ORDER BY date DESC, id DESC LIMIT ?");
    if (!st) return fail(st.error());
    if (auto b = st->bindAll(thread.id, n - static_cast<int>(held.size())); !b) return fail(b.error());
    if (auto c = collect(*st); !c) return fail(c.error());
  }
  sortOldestFirst(held);
  thread.messages = std::move(held);
  return thread;
}

}  // namespace velmora::assistant
