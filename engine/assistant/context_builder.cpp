/*
 * Builds the context for one generation request, together with a list of the sources behind it.
 * Mail comes in a fixed order, the open thread, then threads named in the chat history, then
 * search hits, and that order decides who gets the shared body budget first. Tasks and calendar
 * follow according to the mode, and fitAIContext then trims the whole. Search counts are worked
 * out last, from the threads that remain. A request about the unread view takes its mail from the
 * scoped search only.
 */
#include "assistant/context_builder.hpp"

#include <date/tz.h>
#include <re2/re2.h>

#include <set>

#include "assistant/actions.hpp"
#include "assistant/mail_search.hpp"
#include "assistant/task_checks.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/mime/case_fold.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/store.hpp"

namespace velmora::assistant {

namespace {

const RE2& markReadIntent() {
  // Matches "mark these as read" but not "mark these as unread", because the word boundary must
  // stand directly before "read".
  static const RE2 re("(?i)\\b(?:mark|make|set|change|switch)\\b.*\\bread\\b");
  return re;
}

}  // namespace

// Needs both a mail scope and permission to search; either the mailbox itself or the wording of
// the question can then make it an unread request.
bool isUnreadViewRequest(const GenerateRequest& r) {
  if (!r.mailContext || !r.searchMail) return false;
  return r.mailContext->mailboxKey == "unread" || planAIMailSearch(r.instructions).unread;
}

Result<BuiltContext> buildContext(const ContextInputs& in, const GenerateRequest& r, std::stop_token stop) {
  Store& store = *in.store;
  BuiltContext out;
  ManagedContext& c = out.context;
  const bool unreadView = isUnreadViewRequest(r);
  out.unreadView = unreadView;
  if (unreadView)
    if (auto s = validateZORVIMailScope(store, r); !s) return fail(s.error());

  std::vector<Thread> included;
  std::set<std::string> includedIds, searched;
  if (!r.threadId.empty() && !unreadView) {
    auto t = threadRelevantTail(store, r.threadId, "", r.automatic ? 1 : 6);
    // Failing to read the open thread fails the request, while threads from the history or the
    // search that cannot be read are just skipped.
    if (!t) return fail(t.error());
    includedIds.insert(t->id);
    included.push_back(std::move(*t));
  }
  const auto accountIds = r.accounts();
  auto allowedAccount = [&](const std::string& id) {
    // An empty account list means no restriction.
    return accountIds.empty() || std::find(accountIds.begin(), accountIds.end(), id) != accountIds.end();
  };
  if (r.mode == "chat" && r.searchMail && !r.history.empty() && !unreadView) {
    if (auto s = validateMailSearchAccounts(store, accountIds); !s) return fail(s.error());
    std::vector<std::string> named;
    for (const auto& turn : r.history) {
      for (const auto& id : turn.sourceIds)
        if (!id.starts_with("task:") && !id.starts_with("calendar:")) named.push_back(id);
      for (const auto& pid : turn.proposalIds) {
        if (!in.proposals) continue;
        auto p = in.proposals->proposal(pid);
        if (!p || p->threadId.empty() || !allowedAccount(p->accountId)) continue;
        named.push_back(p->threadId);
      }
    }
    int added = 0;
    // Walks backwards so the latest mentions win, and counts only threads really added: if the
    // history names A, B and C and C is already open, B and A are taken.
    for (auto it = named.rbegin(); it != named.rend() && added < 2; ++it) {
      if (includedIds.contains(*it)) continue;
      auto t = threadRelevantTail(store, *it, "", 3);
      // The account is checked on the thread as read from the store, because an id from the
      // history says nothing about who owns it.
      if (!t || !allowedAccount(t->accountId)) continue;
      includedIds.insert(t->id);
      included.push_back(std::move(*t));
      ++added;
    }
  }
  if ((r.mode == "brief" || r.mode == "chat") && r.searchMail) {
    if (auto s = validateMailSearchAccounts(store, accountIds); !s) return fail(s.error());
    auto found = searchAIThreadsInScope(store, r.instructions, accountIds, 10,
                                        unreadView ? r.mailContext : std::optional<MailScope>());
    if (!found) return fail(found.error());
    c.mailSearch = found->info;
    for (const auto& hit : found->threads) {
      // Recorded even when the thread is already included, so that it counts as a kept search hit
      // at the end.
      searched.insert(hit.id);
      if (includedIds.contains(hit.id)) continue;
      auto t = threadRelevantTail(store, hit.id, r.instructions, unreadView ? 1 : 4);
      if (!t) continue;
      includedIds.insert(t->id);
      included.push_back(std::move(*t));
    }
  }
  if ((r.mode == "tasks" || r.mode == "reply" || r.mode == "schedule") && r.threadId.empty())
    return fail(problem("Choose an email first."));

  // Counts bytes of message bodies only; subjects, senders and attachment names are not charged. A
  // brief that also carries tasks or calendar gets the smaller share.
  long budget = (r.mode == "brief" && (r.includeTasks || r.includeCalendar)) ? 3000 : 10976;
  bool cut = false;
  const bool listAttachments =
      !r.requestId.empty() && !(unreadView && RE2::PartialMatch(r.instructions, markReadIntent()));
  for (auto& thread : included) {
    if (budget < 1) {
      cut = true;
      break;
    }
    auto owner = threadOwnerEmail(store, thread.accountId);
    if (!owner) return fail(owner.error());
    ContextThread ct{*owner, thread.id, thread.accountId, sanitizeAIText(thread.subject, 300), {}};
    // Keeps the last six messages: with 9, the loop starts at index 3.
    std::size_t first = thread.messages.size() > 6 ? thread.messages.size() - 6 : 0;
    for (std::size_t i = first; i < thread.messages.size() && budget >= 1; ++i) {
      const Message& m = thread.messages[i];
      std::string body = sanitizeEmailBody(m.body, unreadView ? 400 : 2400);
      if (body.empty() && !m.attachments.empty() && !r.requestId.empty())
        body = "(No message text. Attachment filenames are included below.)";
      if (body.empty()) continue;
      if (static_cast<long>(body.size()) > budget) {
        // Cutting at a character boundary avoids splitting a UTF-8 sequence. With a budget of
        // 3000, a first body of 2400 bytes leaves 600 for the next.
        body = std::string(cutAtCharBoundary(body, static_cast<std::size_t>(budget)));
        cut = true;
      }
      ContextMessage cm;
      cm.body = std::move(body);
      std::string from = m.from.Name + " <" + m.from.Email + ">";
      cm.from = sanitizeAIText(utf8::trimSpace(from), 240);
      cm.date = sanitizeAIText(m.date, 80);
      if (listAttachments)
        for (const auto& a : m.attachments) {
          // Skipped before the limit is tested, so inline images do not use up the 20 places.
          if (a.Inline) continue;
          if (cm.attachments.size() == 20) break;
          cm.attachments.push_back({sanitizeAIText(a.Name, 140), sanitizeAIText(a.Type, 80), a.Size});
        }
      budget -= static_cast<long>(cm.body.size());
      if (budget < 1) cut = true;
      ct.messages.push_back(std::move(cm));
    }
    if (ct.messages.empty()) {
      // A thread without usable text is dropped, except in the unread view, where it stays in the
      // list with only its date.
      if (!unreadView) continue;
      ContextMessage only;
      only.date = sanitizeAIText(thread.lastDate, 80);
      ct.messages.push_back(std::move(only));
    }
    // Must come before the move below, which empties ct. Adding the source here also means that
    // skipped threads get none.
    out.sources.push_back({ct.id, "email_thread", ct.subject, ct.id, ct.accountId, "", "", "", ""});
    c.threads.push_back(std::move(ct));
  }

  if (((r.mode == "brief" || r.mode == "chat") && r.includeTasks) ||
      ((r.mode == "tasks" || r.mode == "chat") && !r.threadId.empty())) {
    auto tasks = store.Tasks();
    if (!tasks) return fail(tasks.error());
    // With a thread open in chat, includeTasks widens the choice to all open local tasks; without
    // it, and always in tasks mode, only that thread's tasks count.
    bool onlyThread = r.mode == "tasks" || !r.includeTasks;
    for (const auto& t : *tasks) {
      if (c.tasks.size() == 8) break;
      if (t.source != "local" || t.status != "todo" || (onlyThread && t.threadId != r.threadId)) continue;
      ContextTask ct;
      ct.sourceThreadId = t.threadId;
      // The account is known only if the task's thread made it into the context; otherwise it
      // stays empty.
      for (const auto& th : c.threads)
        if (th.id == t.threadId) ct.sourceAccountId = th.accountId;
      ct.updatedAt = t.updatedAt;
      ct.id = "task:" + sanitizeAIText(t.id, 120);
      ct.title = sanitizeAIText(t.title, 140);
      ct.notes = sanitizeAIText(t.notes, 120);
      ct.status = "todo";
      ct.dueDate = sanitizeAIText(t.dueDate, 20);
      out.sources.push_back({ct.id, "task", ct.title, t.threadId, "", t.id, "", "", ""});
      c.tasks.push_back(std::move(ct));
    }
  }

  if ((r.mode == "brief" || r.mode == "chat") && r.includeCalendar) {
    // A snapshot sent with the request takes precedence, and today's events are then not fetched.
    if (r.calendarContext) {
      auto visible = visibleCalendarContext(store, *r.calendarContext, r.instructions, r.appContext);
      if (!visible) return fail(visible.error());
      c.calendarContext = std::move(*visible);
    } else {
      if (in.demo) return fail(problem("Calendar context is unavailable in demo mode."));
      const date::time_zone* zone = loadZone(r.timeZone);
      if (!zone) return fail(problem("Choose a valid time zone before including your calendar."));
      if (auto s = validateMailSearchAccounts(store, accountIds); !s) return fail(s.error());
      if (in.dayEvents) {
        auto events = in.dayEvents->events(stop, accountIds, localDayWindow(in.now, zone), r.timeZone);
        if (!events) return fail(events.error());
        for (auto& e : *events) {
          out.sources.push_back({e.id, "calendar_event", e.summary, "", e.accountId, "", e.calendarId, e.start, e.end});
          c.events.push_back(std::move(e));
        }
      }
    }
  }

  auto fitted = fitAIContext(std::move(out.sources), c);
  out.sources = std::move(fitted.sources);
  if (c.mailSearch) {
    // Counted after fitting, so the figure describes the final context.
    std::int64_t kept = 0;
    for (const auto& t : c.threads) kept += searched.contains(t.id);
    c.mailSearch->includedThreads = kept;
    // With 14 matches and 9 kept, the result is truncated. Shortened bodies do not count in the
    // unread view, but a thread left out there still shows as matched exceeding kept.
    c.mailSearch->truncated =
        c.mailSearch->matchedThreads > kept || (!unreadView && cut) || fitted.trimmed;
  }
  bool visibleEvents = c.calendarContext && !c.calendarContext->events.empty();
  if (c.threads.empty() && c.tasks.empty() && c.events.empty() && !visibleEvents) {
    // An empty context is fine for chat, for a brief that asked for the calendar, and for a brief
    // whose search matched nothing. If the search matched threads but none yielded content, the
    // brief is refused.
    bool accepted = r.mode == "chat" || (r.mode == "brief" && r.includeCalendar) ||
                    (r.mode == "brief" && r.searchMail && c.mailSearch && c.mailSearch->matchedThreads == 0);
    if (!accepted) return fail(problem("Choose at least one source for your brief, or select an email."));
  }
  return out;
}

}  // namespace velmora::assistant
