// Running prepared actions: the request id is claimed once, every action gets its record before
// it runs, and its outcome is written after; an action that ran is never reported as not run.
#include <date/date.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "assistant/action_support.hpp"
#include "assistant/actions.hpp"
#include "assistant/settings.hpp"
#include "core/store/store.hpp"
#include "core/https_client/https_client.hpp"
#include "planner/planner.hpp"
#include "writes/calendar_writes.hpp"

namespace velmora::assistant {

namespace {

// Flooring to milliseconds makes %S print three decimals, as in 2024-05-01T09:30:05.042Z. The
// fixed width lets actionHistory sort these texts as times.
std::string nowText(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::milliseconds>(t));
}

// Skips drafts, so an unsent reply at the end of the conversation does not count as a new message.
// Returns null when there is no other message. The pointer is into the thread and is valid only as
// long as that thread.
const Message* newestNonDraft(const Thread& thread) {
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it)
    if (!it->draft) return &*it;
  return nullptr;
}

}  // namespace

std::string reviewMessage(const PreparedAction& p) {
  if (p.result.kind == "send_email") return "Review the recipients and message before sending.";
  if (p.notify) return "Review the event and guests before sending calendar notifications.";
  return "Review the event and guests. Email notifications are off.";
}

// Missing settings or a failed read count as off, so nothing runs on an unknown setting.
bool Actions::assistantOn() {
  if (!p_.settings) return false;
  auto s = p_.settings->read();
  return s && s->enabled;
}

// Stricter than assistantOn: the send and saveDraft ports must also be set, and demo mode refuses,
// whatever the kind of action.
bool Actions::mayAct() { return assistantOn() && p_.send && p_.saveDraft && !p_.demo; }

Result<std::vector<ActionResult>> Actions::runActions(std::stop_token stop, std::vector<PreparedAction>& actions,
                                                      const GenerateRequest& request) {
  if (!mayAct() || stop.stop_requested()) return fail(problem("Zorvi actions were stopped before execution."));
  // Each account once, in order of first appearance, stored with the claim.
  std::vector<std::string> accounts;
  for (const auto& a : actions)
    if (std::find(accounts.begin(), accounts.end(), a.result.accountId) == accounts.end())
      accounts.push_back(a.result.accountId);
  {
    Conn c = p_.store->writer();
    // The insert is the claim. A request id that is already there changes 0 rows, which is no
    // error to the store but ends the run below before any action starts.
    auto claimed = c->run(
        "INSERT INTO ai_action_requests (request_id, argument_hash, account_ids) VALUES (?, ?, ?) "
        "ON CONFLICT (request_id) DO NOTHING",
        request.requestId, aiRequestHash(request), json::encode(accounts).text);
    if (!claimed) return fail(claimed.error());
    if (*claimed != 1)
      return fail(problem("This request already started. Retry the original request to retrieve its result."));
  }
  std::vector<ActionResult> results;
  // One failed action does not end the loop; the next still runs. After a stop or a switch to off,
  // executeAction turns each remaining one into a dismissed result, so those get a receipt as
  // well.
  for (auto& p : actions) {
    const bool waits = p.result.status == kConfirmationRequired;
    {
      Conn c = p_.store->writer();
      // An action that runs at once is recorded as kUnknown first. If the process stops during it,
      // the history shows a started action with no recorded outcome instead of nothing.
      auto added = c->run(
          "INSERT INTO ai_action_confirmations (id, payload, state, created_at, account_id) VALUES (?, ?, ?, ?, ?)",
          p.result.id, json::encode(p).text, waits ? "pending" : kUnknown, nowText(p_.now()), p.result.accountId);
      if (!added) return fail(added.error());
    }
    if (waits) {
      ActionResult r = p.result;
      r.message = reviewMessage(p);
      results.push_back(std::move(r));
      continue;
    }
    ActionResult r = executeAction(stop, p);
    const std::string& kind = p.result.kind;
    // Only flag changes and the three role moves can get an undoId; filing, drafts, sending,
    // reminders and calendar changes never do.
    if (r.status == kCompleted && (isFlagKind(kind) || isMoveKind(kind))) {
      if (auto thread = p_.store->threadWithImages(r.threadId, false)) {
        // Must be set before canUndoZORVIFiling, which works from it, and before the payload is
        // encoded, because undoAction later compares the thread with it. If the thread cannot be
        // read, no undo is offered.
        p.afterMailboxIds = thread->mailboxIds;
        if (isFlagKind(kind) || canUndoZORVIFiling(p)) r.undoId = r.id;
      }
    }
    // Puts the result, including any undoId, into the payload written next; undoAction looks for
    // it there.
    p.result = r;
    {
      Conn c = p_.store->writer();
      auto written = c->run("UPDATE ai_action_confirmations SET payload = ?, state = ?, result = ? WHERE id = ?",
                            json::encode(p).text, r.status, json::encode(r).text, r.id);
      if (!written)
        return fail(problem("An action ran but its receipt could not be saved. Check the target before retrying."));
    }
    results.push_back(std::move(r));
  }
  notifyChanged();
  return results;
}

ActionResult Actions::executeAction(std::stop_token stop, PreparedAction& p) {
  ActionResult r = p.result;
  // Asked again for each action, since the setting can change or the request be stopped after the
  // check in runActions or confirmAction. Nothing has been touched yet, so the result can say so
  // for certain.
  if (!assistantOn() || stop.stop_requested()) {
    r.status = kDismissed;
    r.message = "Stopped before execution. No change was made.";
    return r;
  }
  return executeKind(stop, p);
}

ActionResult Actions::executeKind(std::stop_token stop, PreparedAction& p) {
  ActionResult r = p.result;
  r.status = kCompleted;
  const std::string& kind = r.kind;
  const std::string title = curlyQuoted(r.title);
  // An error does not prove that nothing happened, so the status becomes kUnknown and the message
  // asks for a check before a retry. It changes the shared r and returns a copy.
  auto failed = [&](const Error& e) {
    r.status = kUnknown;
    r.message = "Could not confirm " + title + ": " + e.text() + " Check the mailbox/calendar before retrying.";
    return r;
  };
  auto wake = [&] {
    if (p_.wake) p_.wake(r.accountId);
  };
  if (isFlagKind(kind)) {
    // Exactly one of the two is set for a flag kind; the other stays empty in the call.
    std::optional<bool> unread, starred;
    if (kind == "mark_read") unread = false;
    if (kind == "mark_unread") unread = true;
    if (kind == "star_email") starred = true;
    if (kind == "unstar_email") starred = false;
    if (auto s = p_.store->SetFlags(r.threadId, unread, starred); !s) return failed(s.error());
    wake();
    const char* word = kind == "mark_read"     ? "Marked read"
                       : kind == "mark_unread" ? "Marked unread"
                       : kind == "star_email"  ? "Starred"
                                               : "Unstarred";
    r.message = std::string(word) + " " + title + ". Mailbox sync is queued.";
    return r;
  }
  if (isMoveKind(kind)) {
    // The last case is restore_email, the only other kind isMoveKind accepts.
    const char* role = kind == "archive_email" ? "archive" : kind == "trash_email" ? "trash" : "inbox";
    if (auto s = p_.store->Move(r.threadId, role); !s) return failed(s.error());
    wake();
    const char* word = kind == "archive_email" ? "Archived" : kind == "trash_email" ? "Moved to Trash" : "Moved to Inbox";
    r.message = std::string(word) + " " + title + ". Saved in Brisel; mailbox sync is queued.";
    return r;
  }
  if (kind == "label_email" || kind == "move_email") {
    if (!p_.fileThread) return failed(Error{"Filing is not available in this engine."});
    if (auto s = p_.fileThread(stop, r.accountId, r.threadId, p.folder, kind == "move_email"); !s)
      return failed(s.error());
    r.message = "Filed " + title + " in " + curlyQuoted(p.folder) + ".";
    if (kind == "label_email") r.message += " Original copies were kept.";
    return r;
  }
  if (kind == "create_draft") {
    auto saved = p_.saveDraft(p.draft);
    if (!saved) return failed(saved.error());
    r.draftId = *saved;
    r.message = "Draft saved: " + title + ". No email was sent.";
    return r;
  }
  if (kind == "send_email") {
    // A draft without a thread id is a new email and has no conversation to compare.
    if (!p.draft.threadId.empty()) {
      auto thread = p_.store->threadWithImages(p.draft.threadId, false);
      if (!thread) return failed(thread.error());
      const Message* newest = newestNonDraft(*thread);
      // The reply was written against replyMessageId. If another message is now the newest, or
      // none is left, sending is refused. Since nothing was sent, the status is kDismissed and not
      // kUnknown.
      if (!newest || newest->id != p.replyMessageId) {
        r.status = kDismissed;
        r.message =
            "The conversation changed after this reply was prepared. Ask Zorvi for a fresh reply before sending.";
        return r;
      }
    }
    if (auto s = p_.send(p.draft); !s) return failed(s.error());
    r.message = "Email sent: " + title + ".";
    return r;
  }
  if (kind == "set_followup") {
    auto saved = p_.store->SaveFollowUp(p.followupId, p.followup, p_.now());
    if (!saved) return failed(saved.error());
    r.message = "Reply reminder set: " + title + ". It clears when a new reply arrives in the synced conversation.";
    return r;
  }
  if (isCalendarKind(kind)) {
    if (!p_.plan) return failed(problem("Google Calendar is not available in this version of the engine yet."));
    // Account and event ids are encoded because they become parts of the route's path.
    const std::string base = "/calendar/" + web::urlEncode(r.accountId) + "/events";
    if (kind == "create_event") {
      auto done = callCalendarRoute(p_.plan, stop, "POST", base, json::encode(p.event).text);
      if (!done) return failed(done.error());
      r.message = "Created " + title + " on your calendar.";
    } else if (kind == "update_event") {
      auto done = callCalendarRoute(p_.plan, stop, "PATCH", base + "/" + web::urlEncode(p.eventId),
                                    json::encode(p.update).text);
      if (!done) return failed(done.error());
      r.message = "Updated " + title + " on your calendar.";
    } else {
      auto done = deleteUnchangedEvent(p_.plan, stop, r.accountId, p.calendarId, p.eventId, p.etag, p.notify);
      if (!done) return failed(done.error());
      r.message = "Deleted " + title + " from your calendar.";
    }
    r.message += p.notify ? " Guest notifications were requested." : " No invitation or cancellation emails were requested.";
    return r;
  }
  // Reached by a kind no branch handles, such as the lookup kind find_events; it ends as kUnknown.
  return failed(requestInvalid());
}

// Works out where the undo's move would leave the thread and allows it only if that equals the
// mailboxes held before. A failed mailbox read means no undo.
bool Actions::canUndoZORVIFiling(const PreparedAction& p) {
  auto boxes = p_.store->Mailboxes();
  if (!boxes) return false;
  std::map<std::string, std::string> roleOf, firstOfRole;
  for (const auto& b : *boxes) {
    if (b.accountId != p.result.accountId || !b.role) continue;
    roleOf[b.id] = *b.role;
    // emplace keeps the first mailbox of each role, so a later one with the same role does not
    // replace it.
    firstOfRole.emplace(*b.role, b.id);
  }
  std::string origin;
  // Chooses the origin by the rule undoAction uses for its role: inbox wins, otherwise the last
  // archive or trash. The two loops must stay in step, or this would approve a different move from
  // the one made.
  for (const auto& id : p.restoreMailboxIds) {
    auto it = roleOf.find(id);
    if (it == roleOf.end()) continue;
    if (it->second == "inbox") {
      origin = "inbox";
      break;
    }
    if (it->second == "archive" || it->second == "trash") origin = it->second;
  }
  if (origin.empty() || !firstOfRole.contains(origin)) return false;
  std::vector<std::string> expected;
  // Example: an email in inbox and L1 was archived and is now in archive and L1. With origin
  // inbox, archive is dropped and L1 kept; adding inbox gives L1 and inbox, which matches the old
  // list. With origin trash nothing is kept but the trash mailbox itself.
  for (const auto& id : p.afterMailboxIds) {
    auto it = roleOf.find(id);
    std::string role = it == roleOf.end() ? "" : it->second;
    if (origin == "trash") continue;
    if (origin == "archive" && role == "inbox") continue;
    if (origin == "inbox" && (role == "archive" || role == "trash")) continue;
    expected.push_back(id);
  }
  const std::string& originBox = firstOfRole[origin];
  if (std::find(expected.begin(), expected.end(), originBox) == expected.end()) expected.push_back(originBox);
  std::vector<std::string> restore = p.restoreMailboxIds;
  std::sort(expected.begin(), expected.end());
  std::sort(restore.begin(), restore.end());
  // Both lists are sorted first, so order does not matter, but a single extra or lost mailbox
  // rules the undo out.
  return expected == restore;
}

}  // namespace velmora::assistant
