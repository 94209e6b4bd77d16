// "Mark all as read" over the visible unread list, answered without the model through the
// ordinary action path (so each conversation is recorded and can be undone); the same list guards
// model plans that mark many conversations read; and the one-line summary of action results.
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>

#include "assistant/action_intent.hpp"
#include "assistant/actions.hpp"
#include "assistant/mail_search.hpp"
#include "core/mime/case_fold.hpp"
#include "core/store/store.hpp"

namespace velmora::assistant {

namespace {

const RE2& markAllReadPattern() {
  static const RE2 re(
      "(?i)^\\s*(?:out of (?:the |these |those )?(?:one|two|three|four|five|six|seven|eight|nine|ten|[0-9]{1,3}) "
      "unread (?:emails|messages|conversations)[, ]+)?(?:(?:please|can you|could you|would you)\\s+)?mark\\s+(?:(?:"
      "them|these|those)\\s+)?all(?:\\s+(?:of\\s+)?(?:my\\s+|the\\s+|these\\s+|those\\s+)?(?:(?:one|two|three|four|"
      "five|six|seven|eight|nine|ten|[0-9]{1,3})\\s+)?(?:unread\\s+)?(?:emails|messages|conversations))?(?:\\s+in "
      "(?:this|the|my|current) (?:inbox|mailbox|folder))?\\s+(?:as\\s+)?read[.!?]*\\s*$");
  return re;
}

const RE2& markCountReadPattern() {
  static const RE2 re(
      "(?i)^\\s*(?:(?:please|(?:can|could|would) you(?: please)?)\\s+)?mark\\s+(?:(?:the|these|those|my)\\s+)?(?:one|"
      "two|three|four|five|six|seven|eight|nine|ten|[0-9]{1,3})\\s+unread\\s+(?:emails|messages|conversations)\\s+(?:"
      "as\\s+)?read[.!?]*\\s*$");
  return re;
}

const RE2& unreadCountPattern() {
  static const RE2 re(
      "(?i)\\b((?:one|two|three|four|five|six|seven|eight|nine|ten|[0-9]{1,3}))\\s+unread\\s+(?:emails|messages|"
      "conversations)\\b");
  return re;
}

struct FastAnswer {
  std::string text;
  std::vector<json::Raw> sources, proposals;
  std::vector<ActionResult> actions;
  void describe(json::Fields& f) { f("text", text)("sources", sources)("proposals", proposals)("actions", actions); }
};

}  // namespace

int expectedZORVIUnreadCount(std::string_view text) {
  std::string number;
  if (!RE2::PartialMatch(text, unreadCountPattern(), &number)) return -1;
  static const std::map<std::string, int> words = {{"one", 1}, {"two", 2},   {"three", 3}, {"four", 4},
                                                   {"five", 5}, {"six", 6},  {"seven", 7}, {"eight", 8},
                                                   {"nine", 9}, {"ten", 10}};
  std::string lower;
  for (char c : number) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = words.find(lower); it != words.end()) return it->second;
  return std::stoi(number);
}

Status validateZORVIMailScope(Store& store, const GenerateRequest& r) {
  if (!r.mailContext || !r.appContext || r.appContext->view != "mail")
    return fail(problem("Open the account and mailbox you want to use, then ask Zorvi again."));
  const MailScope& s = *r.mailContext;
  const auto listed = r.accounts();
  bool inList = std::find(listed.begin(), listed.end(), s.accountId) != listed.end();
  if (s.accountId.empty() || s.accountId.size() > 160 || s.mailboxKey.empty() || s.mailboxKey.size() > 512 ||
      s.query.size() > 1000 || (!r.actionAccountId.empty() && r.actionAccountId != s.accountId) ||
      (!listed.empty() && (s.accountId == "all" || !inList)))
    return fail(problem("The chat account and visible mailbox do not match. Choose Current account in Zorvi context "
                        "and try again."));
  if (s.accountId != "all")
    if (auto ok = validateMailSearchAccounts(store, {s.accountId}); !ok) return ok;
  return {};
}

UnreadOutcome Actions::markVisibleUnread(std::stop_token stop, const GenerateRequest& r) {
  UnreadOutcome out;
  const std::string& text = r.instructions;
  if (r.mode != "chat" || r.automatic || r.requestId.empty() ||
      !(RE2::PartialMatch(text, markAllReadPattern()) || RE2::PartialMatch(text, markCountReadPattern())))
    return out;
  auto answerError = [&](Error e) {
    out.handled = true;
    out.error = std::move(e);
    return out;
  };
  if (auto s = validateZORVIMailScope(*p_.store, r); !s) return answerError(s.error());
  if (!r.threadId.empty() && r.mailContext->mailboxKey != "unread" &&
      !matchesPattern(text, "(?i)\\b(?:unread|emails|messages|conversations)\\b"))
    return out;
  auto visible = p_.store->visibleUnread(r.mailContext->accountId, r.mailContext->mailboxKey, r.mailContext->query);
  if (!visible) return answerError(visible.error());
  const auto total = visible->total;
  if (int expected = expectedZORVIUnreadCount(text); expected >= 0 && expected != total)
    return answerError(problem(fmt::format(
        "This view now has {} unread conversations. No changes were made. Check the list and ask again.", total)));
  if (total > 8)
    return answerError(problem(fmt::format("This view has {} unread conversations. Narrow the list to at most eight, "
                                           "or use the mailbox’s Mark all as read command.",
                                           total)));
  FastAnswer answer;
  answer.text = "There are no unread conversations in this view.";
  std::vector<PreparedAction> prepared;
  if (total > 0) {
    ManagedContext context;
    auto accounts = actionAccounts(r);
    if (!accounts) return answerError(accounts.error());
    context.accounts = std::move(*accounts);
    std::vector<json::Raw> actions;
    for (const auto& t : visible->threads) {
      context.threads.push_back(ContextThread{"", t.id, t.accountId, t.subject, {}});
      AssistantAction a;
      a.kind = "mark_read";
      a.accountId = t.accountId;
      a.sourceID = t.id;
      a.instruction = text;
      actions.push_back(json::Raw{json::encode(a).text});
    }
    auto ready = prepareActions(stop, actions, r, context);
    if (!ready) return answerError(ready.error());
    prepared = std::move(*ready);
  }
  auto results = runActions(stop, prepared, r);
  if (!results) return answerError(results.error());
  if (!results->empty()) {
    answer.text = unreadReadback(*results, summarizeZORVIActions(*results), r);
    answer.actions = std::move(*results);
  }
  json::Encoded encoded = json::encode(answer);
  if (auto saved = saveResponse(r.requestId, encoded.text,
                                "The action ran, but its receipt could not be saved. Check the unread list before "
                                "retrying.");
      !saved)
    return answerError(saved.error());
  out.handled = true;
  out.answer = std::move(encoded);
  return out;
}

Status Actions::validateBulkReadTargets(const std::vector<AssistantAction>& actions, const GenerateRequest& r) {
  const std::string& text = r.instructions;
  if (!matchesPattern(text, "(?i)\\b(all|every|each)\\b") && expectedZORVIUnreadCount(text) < 0) return {};
  std::vector<const AssistantAction*> reads;
  for (const auto& a : actions)
    if (a.kind == "mark_read") reads.push_back(&a);
  if (reads.empty()) return {};
  if (!r.mailContext)
    return fail(problem("Open the mailbox you want to mark as read, or specify individual conversations. No changes "
                        "were made."));
  auto visible = p_.store->visibleUnread(r.mailContext->accountId, r.mailContext->mailboxKey, r.mailContext->query);
  if (!visible) return fail(visible.error());
  if (visible->total > 8 || visible->total != static_cast<std::int64_t>(reads.size()))
    return fail(problem("Zorvi’s plan does not cover the current unread list. No changes were made. Filter the "
                        "mailbox to the emails you want, then ask again."));
  for (const auto* a : reads) {
    bool listed = false;
    for (const auto& t : visible->threads) listed = listed || (t.id == a->sourceID && t.accountId == a->accountId);
    if (!listed)
      return fail(problem("Zorvi’s plan includes emails outside the current unread list. No changes were made."));
  }
  return {};
}

std::string Actions::unreadReadback(const std::vector<ActionResult>& results, std::string summary,
                                    const GenerateRequest& r) {
  bool marked = std::any_of(results.begin(), results.end(), [](const ActionResult& a) { return a.kind == "mark_read"; });
  if (!r.mailContext || !marked) return summary;
  auto visible = p_.store->visibleUnread(r.mailContext->accountId, r.mailContext->mailboxKey, r.mailContext->query);
  if (!visible) return summary + " The remaining unread count could not be checked. Refresh the mailbox to verify it.";
  if (visible->total == 0) return summary + " No unread conversations remain in this view.";
  return summary + fmt::format(" {} unread conversations remain in this view.", visible->total);
}

std::string summarizeZORVIActions(const std::vector<ActionResult>& results) {
  if (results.empty()) return "";
  if (results.size() == 1)
    return results[0].status == kConfirmationRequired ? "Ready for your confirmation." : results[0].message;
  static const std::map<std::string, const char*> sentences = {
      {"mark_read", "Marked {} conversations as read."},   {"mark_unread", "Marked {} conversations as unread."},
      {"archive_email", "Archived {} conversations."},      {"trash_email", "Moved {} conversations to Trash."},
      {"restore_email", "Moved {} conversations to Inbox."}, {"star_email", "Starred {} conversations."},
      {"unstar_email", "Unstarred {} conversations."}};
  std::vector<std::pair<std::string, int>> completed;
  int waiting = 0, uncertain = 0, others = 0, otherChanges = 0;
  for (const auto& r : results) {
    if (r.status == kCompleted) {
      auto it = std::find_if(completed.begin(), completed.end(), [&](const auto& c) { return c.first == r.kind; });
      if (it == completed.end())
        completed.emplace_back(r.kind, 1);
      else
        ++it->second;
    } else if (r.status == kConfirmationRequired) {
      ++waiting;
    } else if (r.status == kUnknown) {
      ++uncertain;
    } else {
      ++others;
    }
  }
  std::vector<std::string> parts;
  bool tabled = false;
  for (const auto& [kind, count] : completed) {
    auto it = sentences.find(kind);
    if (it == sentences.end()) {
      otherChanges += count;
      continue;
    }
    parts.push_back(fmt::format(fmt::runtime(it->second), count));
    tabled = true;
  }
  if (otherChanges > 0) parts.push_back(fmt::format("Completed {} other changes.", otherChanges));
  if (waiting > 0) parts.push_back(fmt::format("{} changes need your confirmation.", waiting));
  if (uncertain > 0) parts.push_back(fmt::format("Check {} uncertain results before retrying.", uncertain));
  if (others > 0) parts.push_back(fmt::format("{} changes were canceled or undone.", others));
  if (tabled) parts.push_back("Saved in Brisel; mailbox sync is queued.");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

}  // namespace velmora::assistant
