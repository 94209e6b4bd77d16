#pragma once
// The assistant's own search of the local mailbox: the user's words become a small full-text
// query, threads are counted and ranked in the store, and a thread's few most relevant messages
// are read for the context. Words are folded with the engine's one Unicode case folding on both
// sides of every comparison, in C++ and in SQL alike.
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/store/account_mail_records.hpp"

namespace velmora {
class Store;
}

namespace velmora::assistant {

struct MailSearchInfo {
  std::int64_t indexedThreads = 0, matchedThreads = 0, includedThreads = 0;
  bool truncated = false;
  std::vector<std::string> filters;
  bool replyHeuristic = false;
  void describe(json::Fields& f) {
    f("indexedThreads", indexedThreads)("matchedThreads", matchedThreads)("includedThreads", includedThreads)(
        "truncated", truncated)("filters", filters, json::omitEmpty)("replyHeuristic", replyHeuristic,
                                                                      json::omitEmpty);
  }
};

// The mailbox view a chat is looking at.
struct MailScope {
  std::string accountId, mailboxKey, query;
  void describe(json::Fields& f) { f("accountId", accountId)("mailboxKey", mailboxKey)("query", query); }
};

struct MailSearchPlan {
  std::vector<std::string> terms;  // quoted prefix terms of the full-text index
  bool unread = false, needsReply = false;
};

// The words of a text: maximal runs of Unicode letters and numbers, case-folded.
std::vector<std::string> searchWords(const std::string& text);
MailSearchPlan planAIMailSearch(const std::string& text);

struct MailSearchResult {
  MailSearchInfo info;
  std::vector<Thread> threads;
};

Result<MailSearchResult> searchAIThreadsInScope(Store& store, const std::string& text,
                                                const std::vector<std::string>& accountIds, int limit,
                                                const std::optional<MailScope>& scope);

// The thread's summary with at most n (1..6) messages, oldest first: up to two that contain a
// word of the query (in body, subject or an attachment's name), then the newest others.
Result<Thread> threadRelevantTail(Store& store, const std::string& threadId, const std::string& query, int n);

// At most 20 distinct ids of stored accounts, each 1..256 bytes.
Status validateMailSearchAccounts(Store& store, const std::vector<std::string>& accountIds);

// Oldest first: messages whose dates parse in time order after those whose dates do not, then by
// date text and id; a strict weak order whatever the dates hold.
void sortOldestFirst(std::vector<Message>& messages);

}  // namespace velmora::assistant
