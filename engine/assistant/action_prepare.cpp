// Preparation of the model's actions: all or nothing, each one checked against the user's own
// words and bound to an exact target the user could see. Nothing here changes mail or calendars.
#include <date/date.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "assistant/action_intent.hpp"
#include "assistant/action_support.hpp"
#include "assistant/actions.hpp"
#include "core/mime/case_fold.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/store.hpp"
#include "writes/draft_task_writes.hpp"
#include "sync/compose/address_list.hpp"
#include "sync/filing/folder_name.hpp"

namespace velmora::assistant {

namespace {

bool blank(std::string_view text) { return utf8::trimSpace(text).empty(); }

// Full match over 8 to 128 characters: "chat-001" passes, "chat-01" is one too short, and a space
// anywhere fails.
bool validRequestId(const std::string& id) {
  static const RE2 pattern("^[A-Za-z0-9_.:-]{8,128}$");
  return RE2::FullMatch(id, pattern);
}

// The newest message of the thread that is not a draft; null when there is none.
const Message* newestNonDraft(const Thread& thread) {
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it)
    if (!it->draft) return &*it;
  return nullptr;
}

// An unknown account gives an empty address, not an error; only a failed store read is an error.
Result<std::string> accountEmail(Store& store, const std::string& accountId) {
  auto accounts = store.Accounts();
  if (!accounts) return fail(accounts.error());
  for (const auto& a : *accounts)
    if (a.id == accountId) return a.email;
  return std::string();
}

// Blank text is a valid empty list, while a null result means the text could not be parsed.
// prepareDraft relies on that difference to accept a missing cc but refuse a malformed one.
std::optional<std::vector<Address>> addressList(const std::string& text) {
  if (blank(text)) return std::vector<Address>{};
  return compose::parseAddressList(text);
}

// Two actions clash when kind, account, calendar and source agree. The NUL separators stop
// neighbouring fields from running together, as "ab" + "c" and "a" + "bc" would. For the four
// kinds below the raw JSON is hashed in as well, so two drafts with different bodies are distinct,
// while two trash actions on one thread clash whatever else they say.
std::string duplicateKey(const AssistantAction& a, const json::Raw& raw) {
  std::string key = a.kind;
  key += '\0';
  key += a.accountId;
  key += '\0';
  key += a.calendarId;
  key += '\0';
  key += a.sourceID;
  if (a.kind == "create_event" || a.kind == "create_draft" || a.kind == "send_email" || a.kind == "label_email") {
    key += '\0';
    key += sha256Hex(json::encode(raw).text);
  }
  return key;
}

}  // namespace

// Depends only on the request id and the position in the list, so preparing the same request again
// gives its actions the same ids.
std::string actionId(const std::string& requestId, std::size_t position) {
  return sha256Hex("zorvi:" + requestId + ":" + std::to_string(position), 16);
}

// Any failure returns an error in place of the list, so a caller never receives part of a batch.
// The order of the input is kept, since the position goes into the action id.
Result<std::vector<PreparedAction>> Actions::prepareActions(std::stop_token stop, const std::vector<json::Raw>& raws,
                                                            const GenerateRequest& request,
                                                            const ManagedContext& sent) {
  std::vector<PreparedAction> out;
  if (raws.empty()) return out;
  // Actions are accepted only in a chat the user started, with a well-formed request id and at
  // most eight of them.
  if (request.mode != "chat" || request.automatic || !validRequestId(request.requestId) || raws.size() > 8)
    return fail(requestInvalid());
  // The whole batch is decoded first because the bulk check that follows needs to see the actions
  // together.
  std::vector<AssistantAction> actions;
  for (const auto& raw : raws) {
    AssistantAction a;
    if (auto s = json::decode(raw.text, a); !s) return fail(requestInvalid());
    actions.push_back(std::move(a));
  }
  if (auto s = validateBulkReadTargets(actions, request); !s) return fail(s.error());
  const std::string& text = request.instructions;
  // Looks at how much the search matched, not at how many actions came back. If 12 threads matched
  // and the user wrote "archive all", eight archive actions are refused, because they would
  // silently cover only part of what was asked.
  if (sent.mailSearch && (sent.mailSearch->truncated || sent.mailSearch->matchedThreads > 8) &&
      matchesPattern(text, "(?i)\\b(all|every|each)\\b"))
    for (const auto& a : actions)
      if ((a.kind.ends_with("_email") && a.kind != "send_email") || a.kind == "mark_read" || a.kind == "mark_unread")
        return fail(problem("This search contains more emails than Zorvi can safely change at once. Narrow it to at "
                            "most eight exact conversations."));
  std::set<std::string> seen;
  for (std::size_t j = 0; j < actions.size(); ++j) {
    const AssistantAction& a = actions[j];
    if (!validZORVIActionIntent(text, a))
      return fail(problem("Zorvi needs a clear instruction for this change. No action was taken."));
    if (a.kind == "trash_email" && matchesPattern(text, "(?i)\\b(permanent|permanently|forever|empty.*trash)\\b"))
      return fail(problem("Zorvi can move emails to Trash. Permanent deletion is not available through chat."));
    const ActionAccount* account = contextAccount(sent, a.accountId);
    bool allowed = account && (isCalendarKind(a.kind) ? account->calendar : account->mailAllowed);
    // The instruction must be a verbatim, case-sensitive excerpt of the user's text. For "Please
    // archive this", "archive this" is found but "Archive this email" is not. This ties the intent
    // check above to words the user really wrote.
    if (!allowed || blank(a.instruction) || text.find(a.instruction) == std::string::npos)
      return fail(problem("Zorvi could not match an action to your instruction and current account."));
    PreparedAction p;
    p.result.id = actionId(request.requestId, j);
    p.result.kind = a.kind;
    p.result.accountId = a.accountId;
    // A starting value: prepareDraft replaces it for send_email, which must wait for confirmation.
    p.result.status = kCompleted;
    p.result.notify = a.notify;
    p.notify = a.notify;
    // insert reports false when the key is already present, and a repeat fails the batch instead
    // of being dropped.
    if (!seen.insert(duplicateKey(a, raws[j])).second)
      return fail(problem("Zorvi returned duplicate actions. Please narrow the request."));
    if (auto s = prepareOne(stop, a, request, sent, p); !s) return fail(s.error());
    out.push_back(std::move(p));
  }
  return out;
}

Status Actions::prepareOne(std::stop_token stop, const AssistantAction& a, const GenerateRequest& request,
                           const ManagedContext& sent, PreparedAction& p) {
  if (isMailKind(a.kind)) return prepareMail(a, request, sent, p);
  if (a.kind == "set_followup") return prepareFollowUp(a, sent, p);
  if (a.kind == "create_draft" || a.kind == "send_email") return prepareDraft(a, request, sent, p);
  if (a.kind == "create_event") return prepareCreateEvent(stop, a, request, sent, p);
  if (a.kind == "update_event" || a.kind == "delete_event") return prepareEventChange(stop, a, request, sent, p);
  // A kind that none of the branches takes is refused, which fails the whole batch.
  return fail(requestInvalid());
}

Status Actions::prepareMail(const AssistantAction& a, const GenerateRequest& request, const ManagedContext& sent,
                            PreparedAction& p) {
  // The thread must belong to the context that was sent and to the same account, so the model
  // cannot name a thread outside it.
  if (!contextThread(sent, a.sourceID, a.accountId))
    return fail(problem("Select or find the exact email before changing it."));
  auto thread = p_.store->threadWithImages(a.sourceID, false);
  if (!thread) return fail(thread.error());
  if (a.kind == "label_email" || a.kind == "move_email") {
    // For these two kinds the summary field carries the folder name, and it is checked together
    // with the user's text.
    if (!a.summary || !validZORVIFolder(*a.summary, request.instructions))
      return fail(problem("Specify the exact label or folder name."));
    p.folder = *a.summary;
  }
  p.result.threadId = thread->id;
  p.result.title = thread->subject;
  // The state before the change is recorded here, since undo needs the folders and flags as they
  // were.
  p.restoreMailboxIds = thread->mailboxIds;
  p.restoreUnread = thread->unread;
  p.restoreStarred = thread->starred;
  return {};
}

Status Actions::prepareFollowUp(const AssistantAction& a, const ManagedContext& sent, PreparedAction& p) {
  if (!contextThread(sent, a.sourceID, a.accountId) || !a.start || !a.summary)
    return fail(problem("Choose an unanswered sent email and a reminder time."));
  auto due = parseRFC3339(*a.start);
  Instant now(std::chrono::duration_cast<Instant::duration>(p_.now().time_since_epoch()));
  auto today = date::floor<date::days>(now);
  date::year_month_day ymd(today);
  auto later = ymd + date::years(1);
  // Adding a year to 29 February gives a day that does not exist; it becomes the last day of that
  // month. The time of day is then added back, so 29 February 10:00 allows reminders up to 28
  // February 10:00 of the next year.
  if (!later.ok()) later = later.year() / later.month() / date::last;
  Instant yearAhead = Instant(date::sys_days(later)) + (now - today);
  // A due time equal to now is refused and one exactly a year ahead is accepted. The length limit
  // on the summary counts bytes, not characters.
  if (!due || *due <= now || *due > yearAhead || blank(*a.summary) || a.summary->size() > 500)
    return fail(requestInvalid());
  FollowUpInput input;
  input.threadId = a.sourceID;
  input.title = *a.summary;
  // The due time is rewritten in UTC with whole seconds: 09:00:00.7+02:00 becomes 07:00:00Z.
  input.dueAt = date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(*due));
  auto pinned = p_.store->prepareFollowUpProposal(input);
  if (!pinned) return fail(pinned.error());
  auto reminders = p_.store->FollowUps(p_.now());
  if (!reminders) return fail(reminders.error());
  // Looks for a reminder still waiting on the same thread and the same baseline message, and keeps
  // its id. If none matches, followupId stays empty.
  for (const auto& r : *reminders)
    if (r.threadId == a.sourceID && r.state == kFollowUpWaiting && r.baselineMessageId == pinned->baselineMessageId) {
      p.followupId = r.id;
      break;
    }
  p.followup = std::move(*pinned);
  p.result.threadId = a.sourceID;
  p.result.title = p.followup.title;
  p.result.start = p.followup.dueAt;
  return {};
}

Status Actions::prepareDraft(const AssistantAction& a, const GenerateRequest& request, const ManagedContext& sent,
                             PreparedAction& p) {
  // An empty subject is allowed at this point, because a reply gets one from its thread below; an
  // empty body is not.
  if (a.subject.size() > 1000 || blank(a.body) || a.body.size() > 20000)
    return fail(problem("Zorvi returned an invalid draft."));
  Store& store = *p_.store;
  const std::string& text = request.instructions;
  Draft draft{a.accountId, a.to, a.cc, a.subject, a.body, "", "", ""};
  // Addresses the user wrote count as asked for; compared under the engine's folding, never as
  // a piece of a longer text.
  std::vector<std::string> allowed = addressTokens(text);
  auto own = accountEmail(store, a.accountId);
  if (!own) return fail(own.error());
  if (!a.sourceID.empty()) {
    if (!contextThread(sent, a.sourceID, a.accountId)) return fail(problem("Select the email to reply to."));
    auto thread = store.threadWithImages(a.sourceID, false);
    if (!thread) return fail(thread.error());
    // Searches from the newest message back for one written by somebody else, so a reply still
    // goes to the other side when the user sent the last message.
    const Message* from = nullptr;
    for (auto it = thread->messages.rbegin(); it != thread->messages.rend(); ++it)
      if (!it->draft && !equalFolded(it->from.Email, *own)) {
        from = &*it;
        break;
      }
    if (!from) return fail(problem("This email has no sender to reply to."));
    const std::string recipient = from->from.Email;
    std::string replySubject = thread->subject;
    // The folded comparison leaves "RE: Plan" as it is and turns "Plan" into "Re: Plan".
    if (!foldCase(replySubject).starts_with("re:")) replySubject = "Re: " + replySubject;
    std::vector<std::string> replyAllowed{recipient};
    // The other recipients become allowed only when the user wrote "reply all" or "reply to all".
    // The user's own address and repeats are left out.
    if (matchesPattern(text, "(?i)\\breply (?:to )?all\\b")) {
      // Exclusions are refused because the code below would copy everyone in without taking
      // anybody off.
      if (matchesPattern(text, "(?i)\\b(except|excluding|exclude)\\b"))
        return fail(problem("Use Compose to review the recipients for a reply with exclusions."));
      for (const Address& addr : from->to)
        if (!equalFolded(addr.Email, *own) && !addressAllowed(addr.Email, replyAllowed))
          replyAllowed.push_back(addr.Email);
      for (const Address& addr : from->cc)
        if (!equalFolded(addr.Email, *own) && !addressAllowed(addr.Email, replyAllowed))
          replyAllowed.push_back(addr.Email);
      // The cc line is built only if the model left it blank. Folding and sorting make it
      // independent of header order: a reply to Ann with Cara and Bob on the message lists Bob,
      // then Cara.
      if (blank(a.cc)) {
        std::vector<std::string> others;
        for (const auto& addr : replyAllowed)
          if (!equalFolded(addr, recipient)) others.push_back(foldCase(addr));
        std::sort(others.begin(), others.end());
        std::string joined;
        for (const auto& o : others) joined += (joined.empty() ? "" : ", ") + o;
        draft.cc = joined;
      }
    }
    allowed.insert(allowed.end(), replyAllowed.begin(), replyAllowed.end());
    // Only blanks are filled in. A recipient the model supplied is kept, but it must still pass
    // the address check below.
    if (blank(draft.to)) draft.to = recipient;
    if (draft.subject.empty()) draft.subject = replySubject;
    draft.threadId = thread->id;
  } else {
    // A new message may go to whom the user named or to the people of this account's
    // conversations the user is looking at.
    for (const auto& t : sent.threads) {
      if (t.accountId != a.accountId) continue;
      auto summary = store.threadWithImages(t.id, false);
      // A thread that cannot be loaded is skipped, which only makes the list of allowed addresses
      // shorter.
      if (!summary) continue;
      for (const auto& addr : summary->participants) allowed.push_back(addr.Email);
    }
  }
  auto to = addressList(draft.to);
  auto cc = addressList(draft.cc);
  if (!to || !cc) return fail(requestInvalid());
  // Runs after the defaults are filled in, so supplied and derived recipients pass the same test.
  // One address outside the list refuses the draft.
  for (const auto* list : {&*to, &*cc})
    for (const Address& addr : *list)
      if (!addressAllowed(addr.Email, allowed))
        return fail(problem("Specify the exact address before adding a new reply recipient."));
  if (auto s = validateMCPDraft(store, p_.now(), a.kind == "send_email", draft); !s) return fail(s.error());
  if (!draft.threadId.empty()) {
    auto thread = store.threadWithImages(draft.threadId, false);
    if (!thread) return fail(thread.error());
    // This is the newest message that is not a draft, whoever wrote it, so it can be the user's
    // own and differ from the message that supplied the recipient.
    if (const Message* newest = newestNonDraft(*thread)) p.replyMessageId = newest->id;
  }
  p.result.title = draft.subject;
  p.result.threadId = draft.threadId;
  p.result.to = draft.to;
  p.result.cc = draft.cc;
  p.result.body = draft.body;
  if (a.kind == "send_email") p.result.status = kConfirmationRequired;
  // Moved last, because the result fields above are copied from the draft.
  p.draft = std::move(draft);
  return {};
}

}  // namespace velmora::assistant
