#pragma once
// The account, mailbox and reading queries of the store, written against one
// open connection so that each `Store` method only chooses the connection (and
// the transaction) it runs on.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/account_mail_records.hpp"

namespace velmora::mailread {

// Receives a long answer's text piece by piece; false stops the writing.
using TextSink = std::function<bool(std::string_view)>;

// A condition on the threads table (alias t) and its arguments.
struct ViewFilter {
  std::string condition;
  std::vector<std::string> args;
};

// Accounts and folders (writer).
Status createAccount(sqlite3* db, const Account& account, const AccountSettings& settings);
Result<AccountSettings> accountSettings(sqlite3* db, const std::string& accountId);
Status deleteAccount(sqlite3* db, const std::string& accountId);
Result<std::vector<std::string>> imapAccounts(sqlite3* db);
Result<std::string> upsertMailbox(sqlite3* db, const std::string& accountId, const std::string& path,
                                  const std::string& name, const std::optional<std::string>& role,
                                  const std::string& parentPath, std::uint32_t uidValidity);
// A folder that only holds other folders: stored without role, mail or status. True when the
// stored row changed.
Result<bool> upsertContainer(sqlite3* db, const std::string& accountId, const std::string& path,
                             const std::string& name, const std::string& parentPath);
Result<std::unordered_set<std::uint32_t>> knownUIDs(sqlite3* db, const std::string& mailboxId);
// uid -> (seen, flagged) of every stored location of the mailbox.
Result<std::map<std::uint32_t, std::pair<bool, bool>>> locationFlags(sqlite3* db, const std::string& mailboxId);

// Reading (lists and search on the writer, the detail on the reader).
Result<std::vector<Account>> accounts(sqlite3* db);
Result<std::vector<Mailbox>> mailboxes(sqlite3* db);
Result<ViewFilter> filter(sqlite3* db, const std::string& account, const std::string& key);
Result<std::vector<Thread>> threads(sqlite3* db, const std::string& account, const std::string& key,
                                   const std::string& search);
// The same list encoded as a JSON array, each row read into one reused summary, handed to `sink`
// in pieces of about kPieceBytes as the rows are read; the sink
// answers false to stop (its reader is gone). An error can come after pieces were handed over.
// With `limit`, only that many of the list's first rows.
inline constexpr std::size_t kPieceBytes = 64 * 1024;
Status writeThreadsJSON(sqlite3* db, const std::string& account, const std::string& key, const std::string& search,
                        const TextSink& sink, std::optional<std::size_t> limit = std::nullopt);
// Reads the summary and the messages of one thread inside one read transaction.
Result<Thread> threadDetail(sqlite3* reader, const std::string& threadId);

// The summary columns every thread read selects, in the order `scanSummary` expects.
extern const char* const kSummaryColumns;
// The people of the message a reply answers; the reads for the mail window select it after the
// summary columns, and `scanSummary` reads it where it is there.
extern const char* const kReplyPeopleColumn;
Result<Thread> scanSummary(sqlite3_stmt* row);
// Reads the summary columns into `t`, reusing its buffers; messages are left empty.
Status scanSummaryInto(sqlite3_stmt* row, Thread& t);

// Writes a whole thread with its messages; runs inside the caller's transaction.
Status putThread(sqlite3* db, const Thread& thread);

// Loads the demo mailbox into a store without accounts, all in one transaction.
Status seed(sqlite3* db, std::chrono::system_clock::time_point now);

// The store's time text: UTC with milliseconds, so that text order is time order.
std::string timeText(std::chrono::system_clock::time_point t);

// The list preview of a body: the new text before any quoted tail, white space
// collapsed, at most 160 characters.
std::string previewText(const std::string& body);

// Runs `work` in one writer transaction: committed when it succeeds, rolled back otherwise.
Status inTransaction(sqlite3* db, const std::function<Status()>& work);

}  // namespace velmora::mailread

namespace velmora {

// Reads a cached attachment file by its name (the attachment cache's reader).
using FileReader = std::function<Result<std::string>(const std::string& name)>;

// A message's stored HTML and its attachment list as JSON text.
struct MessageImageSource {
  std::string html;
  std::string attachments;
};

inline constexpr std::int64_t kImageBudget = 20 * 1024 * 1024;
inline constexpr std::int64_t kImageLimit = 5 * 1024 * 1024;

// Replaces "cid:" references of the HTML by data: addresses of the cached images,
// within a budget shared by the caller's calls; an image it cannot read stays a reference.
std::string inlineImages(const std::string& html, const std::vector<Attachment>& attachments,
                         std::int64_t& budget, const FileReader& files);

}  // namespace velmora
