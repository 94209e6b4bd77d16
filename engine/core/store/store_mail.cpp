// The store's account, folder and reading methods: each picks its connection
// (search, the account and folder lists and the reads the sync engine makes on the writer; the
// thread lists and the thread detail on the reader) and runs the matching query.
#include <nlohmann/json.hpp>

#include "core/store/fts_query.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/sql_rows.hpp"
#include "core/store/store.hpp"

namespace velmora {

namespace {

// Runs `read` inside one read transaction, so every row comes from one committed state.
template <class Fn>
auto inReadTransaction(sqlite3* db, Fn&& read) -> decltype(read()) {
  if (auto begun = sqlrows::exec(db, "BEGIN"); !begun) return fail(begun.error());
  auto out = read();
  (void)sqlrows::exec(db, "COMMIT");
  return out;
}

}  // namespace

template <class Fn>
auto Store::writerElseReader(Fn&& read) -> decltype(read(nullptr)) {
  {
    auto c = writer();
    auto out = read(c.db().raw());
    if (out) return out;
  }
  auto c = reader();
  return inReadTransaction(c.db().raw(), [&] { return read(c.db().raw()); });
}

Status Store::CreateAccount(const Account& account, const ::velmora::AccountSettings& settings) {
  auto c = writer();
  return mailread::createAccount(c.db().raw(), account, settings);
}

Result<::velmora::AccountSettings> Store::AccountSettings(const std::string& accountId) {
  auto c = writer();
  return mailread::accountSettings(c.db().raw(), accountId);
}

Status Store::DeleteAccount(const std::string& accountId) {
  auto c = writer();
  return mailread::deleteAccount(c.db().raw(), accountId);
}

Result<std::vector<std::string>> Store::IMAPAccounts() {
  auto c = writer();
  return mailread::imapAccounts(c.db().raw());
}

Result<std::string> Store::UpsertMailbox(const std::string& accountId, const std::string& path,
                                         const std::string& name, const std::optional<std::string>& role,
                                         const std::string& parentPath, std::uint32_t uidValidity) {
  auto c = writer();
  return mailread::upsertMailbox(c.db().raw(), accountId, path, name, role, parentPath, uidValidity);
}

Result<bool> Store::UpsertContainer(const std::string& accountId, const std::string& path, const std::string& name,
                                    const std::string& parentPath) {
  std::string id = accountId + "/" + path;
  auto known = KnownUIDs(id);
  if (!known) return fail(known.error());
  bool hadMail = !known->empty();
  if (hadMail) {
    std::vector<std::uint32_t> uids(known->begin(), known->end());
    if (auto removed = RemoveLocations(id, uids); !removed) return fail(removed.error());
  }
  auto c = writer();
  auto changed = mailread::upsertContainer(c.db().raw(), accountId, path, name, parentPath);
  if (!changed) return fail(changed.error());
  return *changed || hadMail;
}

Result<std::unordered_set<std::uint32_t>> Store::KnownUIDs(const std::string& mailboxId) {
  auto c = writer();
  return mailread::knownUIDs(c.db().raw(), mailboxId);
}

Result<std::map<std::uint32_t, std::pair<bool, bool>>> Store::LocationFlags(const std::string& mailboxId) {
  auto c = writer();
  return mailread::locationFlags(c.db().raw(), mailboxId);
}

// The account and folder lists are read on the writer, between the sync's writes: read on the
// reader, the window's reads after each notice of a first sync held that sync up, measurably
// (scripts/bench/first_sync_side_by_side.py). Only when the writer cannot answer (a full disk
// leaves it answering nothing but the failed write) are they read on the reader, so the window
// still shows the account and its error.
Result<std::vector<Account>> Store::Accounts() {
  return writerElseReader([](sqlite3* db) { return mailread::accounts(db); });
}

Result<std::vector<Mailbox>> Store::Mailboxes() {
  return writerElseReader([](sqlite3* db) { return mailread::mailboxes(db); });
}

Result<mailread::ViewFilter> Store::filter(const std::string& account, const std::string& key) {
  auto c = writer();
  return mailread::filter(c.db().raw(), account, key);
}

// Only the writer has the full-text module, so searches run there. A list without search text
// needs nothing of the writer: it runs on the reader, which sees the same committed state, and
// a write never waits behind a list of tens of thousands of threads.
Result<std::vector<Thread>> Store::Threads(const std::string& account, const std::string& key,
                                           const std::string& search) {
  if (!ftsQuery(search).empty()) {
    if (auto ok = WriteStaleSearchRows(); !ok) return fail(ok.error());
    auto c = writer();
    return mailread::threads(c.db().raw(), account, key, search);
  }
  auto c = reader();
  return inReadTransaction(c.db().raw(), [&] { return mailread::threads(c.db().raw(), account, key, search); });
}

Result<json::Encoded> Store::ThreadsJSON(const std::string& account, const std::string& key,
                                         const std::string& search) {
  json::Encoded whole;
  auto s = WriteThreadsJSON(account, key, search, [&](std::string_view piece) {
    whole.text.append(piece);
    return true;
  });
  if (!s) return fail(s.error());
  return whole;
}

Status Store::WriteThreadsJSON(const std::string& account, const std::string& key, const std::string& search,
                               const mailread::TextSink& sink, std::optional<std::size_t> limit) {
  struct Noted {
    const std::function<void()>& note;
    ~Noted() {
      if (note) note();
    }
  } noted{afterLargeRead};
  if (!ftsQuery(search).empty()) {
    if (auto ok = WriteStaleSearchRows(); !ok) return fail(ok.error());
    auto c = writer();
    return mailread::writeThreadsJSON(c.db().raw(), account, key, search, sink, limit);
  }
  auto c = reader();
  return inReadTransaction(c.db().raw(),
                           [&] { return mailread::writeThreadsJSON(c.db().raw(), account, key, search, sink, limit); });
}

Result<Thread> Store::threadWithImages(const std::string& threadId, bool inlineImages, const FileReader& files) {
  Result<Thread> thread = [&] {
    auto c = reader();
    return mailread::threadDetail(c.db().raw(), threadId);
  }();
  if (afterLargeRead) afterLargeRead();
  if (!thread || !inlineImages) return thread;
  // Inlining reads files, so it runs after the read transaction has ended.
  std::int64_t budget = kImageBudget;
  for (auto& m : thread->messages) m.html = velmora::inlineImages(m.html, m.attachments, budget, files);
  return thread;
}

Result<MessageImageSource> Store::messageImageSource(const std::string& messageId) {
  auto c = reader();
  auto st = sqlrows::Stmt::prepare(c.db().raw(), "SELECT html,attachments FROM messages WHERE id=?", {messageId});
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(itemNotFound());
  return MessageImageSource{st->text(0), st->text(1)};
}

Status Store::PutThread(const Thread& thread) {
  auto c = writer();
  return mailread::inTransaction(c.db().raw(), [&] { return mailread::putThread(c.db().raw(), thread); });
}

Status Store::Seed(std::chrono::system_clock::time_point now) {
  auto c = writer();
  return mailread::seed(c.db().raw(), now);
}

}  // namespace velmora
