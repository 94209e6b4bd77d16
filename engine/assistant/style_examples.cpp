/*
 * Picks up to five cleaned samples of the user's sent mail to guide a reply in one thread. It
 * finds the account's own address and the newest other sender in the thread, reads recent sent
 * messages from other threads, and puts those addressed to that sender ahead of the rest. Each
 * body is then cleaned, and empty or repeated results are passed over until enough are found.
 */
#include "assistant/style_examples.hpp"

#include <nlohmann/json.hpp>

#include "core/mime/case_fold.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/store.hpp"

namespace velmora::assistant {

namespace {

std::string folded(std::string_view address) { return foldCase(utf8::trimSpace(address)); }

}  // namespace

Result<std::vector<StyleExample>> replyWritingStyleExamples(Store& store, const std::string& accountId,
                                                            const std::string& threadId) {
  // Without inline images: only the plain bodies matter here.
  auto thread = store.threadWithImages(threadId, false);
  if (!thread) return fail(thread.error());
  // A thread of another account is refused before any of its messages are used.
  if (thread->accountId != accountId) return fail(requestInvalid());
  auto accounts = store.Accounts();
  if (!accounts) return fail(accounts.error());
  std::string own;
  for (const auto& a : *accounts)
    if (a.id == accountId) own = folded(a.email);
  // Without an own address neither the correspondent nor the sent mail could be told apart.
  if (own.empty()) return fail(itemNotFound());

  std::string correspondent;
  const Message* newest = nullptr;
  for (const auto& m : thread->messages) {
    if (m.draft || folded(m.from.Email) == own) continue;
    // On equal dates the later message in the list wins.
    if (!newest || m.date >= newest->date) newest = &m;
  }
  if (newest) correspondent = folded(newest->from.Email);

  struct Row {
    std::string body, recipients;
  };
  std::vector<Row> rows;
  {
    // The block lets go of the connection and the statement before the slower parsing and cleaning
    // starts. The 80 newest rows leave room for those that are skipped later.
    Conn conn = store.writer();
    // One folding on both sides, so an address with a non-ASCII letter matches itself.
    auto st = conn->prepare(
        "SELECT m.body, m.recipients FROM messages m JOIN threads t ON t.id = m.thread_id "
        "WHERE t.account_id = ?1 AND casefold(TRIM(COALESCE(json_extract(m.sender, '$.email'), ''))) = ?2 "
        "AND t.id <> ?3 "
        "AND EXISTS (SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id "
        "WHERE l.message_id = m.id AND b.account_id = ?1 AND b.role = 'sent') "
        "AND NOT EXISTS (SELECT 1 FROM message_locations l JOIN mailboxes b ON b.id = l.mailbox_id "
        "WHERE l.message_id = m.id AND b.account_id = ?1 AND b.role = 'drafts') "
        "ORDER BY m.date DESC, m.id DESC LIMIT 80");
    if (!st) return fail(st.error());
    if (auto b = st->bindAll(accountId, own, threadId); !b) return fail(b.error());
    auto read = st->each([&](sql::Stmt& row) -> Status {
      rows.push_back({row.text(0), row.text(1)});
      return {};
    });
    if (!read) return fail(read.error());
  }
  // These point into rows, which must not grow from here on.
  std::vector<const Row*> first, second;
  for (const auto& row : rows) {
    auto list = nlohmann::json::parse(row.recipients, nullptr, false);
    if (list.is_discarded() || !list.is_array()) continue;
    bool toCorrespondent = false, readable = true;
    for (const auto& item : list) {
      Address a;
      if (!fromJSON(item, a)) {
        readable = false;
        break;
      }
      if (!correspondent.empty() && folded(a.Email) == correspondent) toCorrespondent = true;
    }
    // One unreadable recipient drops the whole message, since its group could not be decided
    // reliably.
    if (!readable) continue;
    (toCorrespondent ? first : second).push_back(&row);
  }
  // Both groups keep their newest-first order. With three messages to the correspondent and ten
  // others, the three come first and two others fill up the five, if none is skipped.
  first.insert(first.end(), second.begin(), second.end());
  std::vector<StyleExample> out;
  for (const Row* row : first) {
    std::string text = sanitizeWritingStyleExample(row->body);
    if (text.empty()) continue;
    bool repeated = false;
    // Compared after cleaning, because mails that differ only in a name or number can end up as
    // the same text.
    for (const auto& e : out) repeated = repeated || e.text == text;
    if (repeated) continue;
    out.push_back({std::move(text)});
    if (out.size() == 5) break;
  }
  return out;
}

}  // namespace velmora::assistant
