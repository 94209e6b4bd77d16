/*
 * Turns the suggestions of a model reply into stored proposals. The reply as a whole is checked
 * first, then its cited sources, then each suggestion against the mode it was asked for; a
 * suggestion that passes becomes an input with a JSON payload. Only when all inputs are built and
 * validated does storing begin, either as new proposals or as refinements of existing ones. The
 * helpers supply what the model does not decide: the reply's recipient and the calendar a meeting
 * goes to.
 */
#include "assistant/suggestions.hpp"

#include <date/date.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "assistant/calendar_context.hpp"
#include "assistant/task_lifecycle.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/base/times.hpp"
#include "core/mime/case_fold.hpp"
#include "core/mime/utf8.hpp"
#include "core/store/store.hpp"
#include "planner/planner.hpp"

namespace velmora::assistant {

namespace {

Error invalidResponse() { return problem("Brisel AI returned an invalid response. Please try again."); }

// The event a meeting suggestion proposes; all of these members and no others.
struct EventPayload {
  std::string accountId, calendarId, summary, description, start, end, timeZone, location;
  std::vector<std::string> guests;
  std::string colorId, startDate, endDate;
  void describe(json::Fields& f) {
    f("accountId", accountId)("calendarId", calendarId)("summary", summary)("description", description)(
        "start", start)("end", end)("timeZone", timeZone)("location", location)("guests", guests)(
        "colorId", colorId)("startDate", startDate)("endDate", endDate);
  }
};

bool blank(const std::string& s) { return trimSpace(s).empty(); }

// "YYYY-MM-DDTHH:MM:SS[.fff](Z|±HH:MM)": seconds and a zone are required.
bool fullRFC3339(const std::string& text) {
  // The shortest accepted form, "2025-01-02T03:04:05Z", has 20 characters. The fixed positions are
  // checked before parsing so that a time without seconds is refused.
  if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  return parseRFC3339(text).has_value();
}

// Flooring to milliseconds makes the format print three decimals, as in
// "2025-01-02T03:04:05.250Z".
std::string utcMillis(Instant t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::milliseconds>(t));
}

// Covers the members that belong to drafts and events. Title, notes and dueDate are left out
// because a task uses them.
bool taskMembersEmpty(const Suggestion& s) {
  return s.subject.empty() && s.body.empty() && s.summary.empty() && s.description.empty() && s.start.empty() &&
         s.end.empty() && s.timeZone.empty() && s.location.empty() && s.guests.empty();
}

}  // namespace

// The end must be later than the start, and a length of exactly 24 hours still passes.
bool validAIEventTimes(const std::string& start, const std::string& end) {
  auto s = parseRFC3339(start), e = parseRFC3339(end);
  return s && e && *e > *s && *e - *s <= std::chrono::hours(24);
}

// Unusable guests are dropped without an error. An address may have at most 320 bytes, and of
// several that differ only in case the first spelling is kept.
std::vector<std::string> sanitizeGuests(const std::vector<std::string>& guests) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& g : guests) {
    std::string t = trimSpace(g);
    if (t.size() >= 321 || t.find('@') == std::string::npos ||
        t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      continue;
    if (!seen.insert(foldCase(t)).second) continue;
    kept.push_back(std::move(t));
  }
  return kept;
}

Result<std::string> primaryWritableCalendar(velmora::planner* planner, std::stop_token stop,
                                            const std::string& accountId) {
  if (!planner) return fail(itemNotFound());
  auto token = planner->calendarToken(accountId);
  if (!token) return fail(token.error());
  // At most 25 seconds for the list, whatever the request allows.
  std::stop_source limit;
  // Passes the caller's stop on to the limit, at once if it was already requested. The limit is
  // declared before this callback and the timer because both refer to it until they are destroyed.
  std::stop_callback follow(stop, [&] { limit.request_stop(); });
  std::jthread timer([&limit](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock hold(m);
    // The predicate stays false, so a spurious wake-up goes back to waiting. Only the 25 seconds
    // or a stop of the timer itself ends the wait, and the next line tells the two apart.
    cv.wait_for(hold, done, std::chrono::seconds(25), [] { return false; });
    if (!done.stop_requested()) limit.request_stop();
  });
  auto calendars = planner->calendarResources(limit.get_token(), *token);
  // Wakes the timer early; otherwise joining it on return would wait out the remaining time.
  timer.request_stop();
  if (!calendars) return fail(calendars.error());
  // A writable primary calendar is preferred, then the first writable one in list order.
  for (const auto& c : *calendars)
    if (c.primary && c.writable) return c.id;
  for (const auto& c : *calendars)
    if (c.writable) return c.id;
  return fail(itemNotFound());
}

// The recipient comes from the thread, not from the model: walking back from the last message, it
// is the first sender that is neither a draft's nor the account's own address. If the account has
// no known address, only drafts are passed over.
Result<Draft> replyDraft(Store& store, const std::string& subject, const std::string& body, const Source& source) {
  auto thread = store.threadWithImages(source.threadId, false);
  if (!thread) return fail(thread.error());
  auto accounts = store.Accounts();
  if (!accounts) return fail(accounts.error());
  std::string own;
  for (const auto& a : *accounts)
    if (a.id == source.accountId) own = utf8::trimSpace(a.email);
  std::string to;
  for (auto m = thread->messages.rbegin(); m != thread->messages.rend(); ++m) {
    if (m->draft || (!own.empty() && equalFolded(utf8::trimSpace(m->from.Email), own))) continue;
    to = m->from.Email;
    break;
  }
  if (to.empty()) return fail(problem("This email has no sender to reply to."));
  std::string s = subject;
  if (s.empty()) {
    s = thread->subject;
    // The prefix test ignores case, so "RE: Plan" stays as it is and "Plan" becomes "Re: Plan".
    if (!foldCase(s.substr(0, 3)).starts_with("re:")) s = "Re: " + s;
  }
  return Draft{source.accountId, to, "", s, body, source.threadId, "", ""};
}

// Returns the proposals as stored, which can be fewer than the suggestions, since known tasks are
// skipped and repeated ids are merged.
Result<std::vector<Proposal>> validateAndSave(const SuggestionInputs& in, const std::string& mode,
                                              const ManagedResponse& reply, const std::vector<Source>& sourceList,
                                              const ManagedContext* sent) {
  Store& store = *in.store;
  // Static, so that the reference below stays valid when no context was sent.
  static const ManagedContext kNone;
  const ManagedContext& context = sent ? *sent : kNone;
  const auto& suggestions = reply.suggestions;

  // The text must equal its own cleaned form: a reply that cleaning would alter is refused instead
  // of being changed silently.
  if (reply.text.empty() || reply.text.size() > 10000 || sanitizeAIText(reply.text, 10000) != reply.text ||
      reply.sourceIDs.size() > 62 || suggestions.size() > 10)
    return fail(invalidResponse());
  if (mode != "brief" && mode != "tasks" && mode != "reply" && mode != "schedule" && mode != "chat")
    return fail(requestInvalid());
  std::map<std::string, Source> sources;
  for (const auto& s : sourceList) sources[s.id] = s;
  std::set<std::string> cited;
  // A source cited twice is refused just like an unknown one.
  for (const auto& id : reply.sourceIDs)
    if (!sources.contains(id) || !cited.insert(id).second)
      return fail(problem("Brisel AI returned an unknown email source. Please try again."));
  if (!suggestions.empty() && reply.sourceIDs.empty())
    return fail(problem("Brisel AI did not identify its email sources. Please try again."));

  // Only these two modes may act on existing tasks and proposals or carry a due time; elsewhere
  // such members fail the reply.
  const bool lifecycle = mode == "tasks" || mode == "chat";
  for (const auto& s : suggestions) {
    if (s.reason.size() > 1000 || s.evidence.size() > 2000) return fail(requestInvalid());
    if (!lifecycle && (!s.action.empty() || !s.targetTaskID.empty() || !s.targetProposalID.empty() || !s.dueAt.empty()))
      return fail(requestInvalid());
    auto src = sources.find(s.sourceID);
    // The citation test has to come first. Cited ids are known to be in sources, so src can be
    // dereferenced once it passes.
    if (!cited.contains(s.sourceID) || (mode != "brief" && src->second.kind != "email_thread"))
      return fail(problem("Brisel AI returned an unknown suggestion source. Please try again."));
  }
  if (mode == "brief" && !suggestions.empty())
    return fail(problem("Brisel AI returned an invalid brief response. Please try again."));

  std::vector<proposalInput> inputs;
  std::set<std::string> targets;
  for (const auto& s : suggestions) {
    // Two suggestions for the same task would compete, so the whole reply is refused.
    if (!s.targetTaskID.empty() && !targets.insert(s.targetTaskID).second) return fail(requestInvalid());
    const Source& source = sources.at(s.sourceID);
    // Stays null when the context holds no such thread; the last message date and the fingerprint
    // are then left empty.
    const ContextThread* thread = nullptr;
    for (const auto& t : context.threads)
      if (t.id == source.threadId) thread = &t;
    proposalInput p;
    std::string title;
    json::Encoded payload;
    if (lifecycle && s.kind == "followup") {
      // The due time must lie after now and at most one year ahead. A failed format check gives no
      // value, which the next condition refuses.
      auto due = fullRFC3339(s.dueAt) ? parseRFC3339(s.dueAt) : std::nullopt;
      if (!due || *due <= Instant(in.now) || *due > Instant(oneYearAfter(in.now)) || s.title.empty() ||
          s.title.size() > 500 || !s.action.empty() || !s.targetTaskID.empty() ||
          !sharedTaskEvidence(source.threadId, s.evidence, context))
        return fail(requestInvalid());
      title = sanitizeAIText(s.title, 200);
      auto pinned = store.prepareFollowUpProposal(FollowUpInput{source.threadId, title, utcMillis(*due), "", "", ""});
      if (!pinned) return fail(pinned.error());
      p.kind = "followup";
      payload = json::encode(*pinned);
    } else if (lifecycle) {
      if (s.kind != "task" || blank(s.title) || s.title.size() > 500 || s.notes.size() > 3000 ||
          (!s.dueDate.empty() && !validCalendarDate(s.dueDate)) || !taskMembersEmpty(s))
        return fail(problem("Brisel AI returned an invalid task suggestion. Please try again."));
      title = sanitizeAIText(s.title, 200);
      // Decides the final kind as well as the payload, so p.kind need not be "task" afterwards.
      auto made = lifecyclePayload(store, sources, s, source, context);
      if (!made) return fail(made.error());
      p.kind = made->kind;
      payload = std::move(made->payload);
    } else if (mode == "schedule") {
      // A suggested guest fails the reply, and the payload is built with an empty guest list too,
      // so the model cannot choose who is invited.
      if (s.kind != "event" || blank(s.summary) || s.summary.size() > 500 || s.description.size() > 3000 ||
          !validAIEventTimes(s.start, s.end) || !s.guests.empty() || !s.title.empty() || !s.notes.empty() ||
          !s.dueDate.empty() || !s.subject.empty() || !s.body.empty())
        return fail(problem("Brisel AI returned an invalid event proposal. Please try again."));
      auto calendar = primaryWritableCalendar(in.planner, in.stop, source.accountId);
      if (!calendar) return fail(problem("Connect a writable Google Calendar before suggesting a meeting."));
      std::string zone = sanitizeAIText(s.timeZone, 100);
      // The zone is loaded only to prove that it exists; the times themselves are passed on
      // unchanged.
      if (!loadZone(zone)) return fail(problem("Brisel AI returned an invalid meeting time zone. Please try again."));
      EventPayload e{source.accountId, *calendar, sanitizeAIText(s.summary, 300), sanitizeAIText(s.description, 3000),
                     s.start, s.end, zone, sanitizeAIText(s.location, 300), {}, "", "", ""};
      title = sanitizeAIText(s.summary, 200);
      p.kind = "event";
      payload = json::encode(e);
    } else {  // "reply"
      if (s.kind != "draft" || s.body.empty() || s.body.size() > 8000 || s.subject.size() > 500 || !s.title.empty() ||
          !s.notes.empty() || !s.dueDate.empty() || !s.summary.empty() || !s.description.empty() || !s.start.empty() ||
          !s.end.empty() || !s.timeZone.empty() || !s.location.empty() || !s.guests.empty())
        return fail(problem("Brisel AI returned an invalid reply draft. Please try again."));
      auto draft = replyDraft(store, sanitizeAIText(s.subject, 300), sanitizeAIText(s.body, 8000), source);
      if (!draft) return fail(draft.error());
      // The draft's own subject names it, also when the thread's subject was taken for it.
      title = sanitizeAIText(draft->subject, 200);
      p.kind = "draft";
      payload = json::encode(*draft);
    }

    // A task whose title is already held for this thread is left out without failing the others. A
    // refinement is exempt because it targets an existing proposal on purpose.
    if (p.kind == "task" && s.targetProposalID.empty()) {
      std::string lastDate = thread && !thread->messages.empty() ? thread->messages.back().date : "";
      auto held = store.hasLocalTaskTitle(source.threadId, title, lastDate);
      if (!held) return fail(held.error());
      if (*held) continue;
    }
    p.source = std::string(kProposalSourceAI);
    p.payload = json::Raw{payload.text};
    p.title = title;
    p.accountId = source.accountId;
    p.threadId = source.threadId;
    p.reason = sanitizeAIText(s.reason, 1000);
    p.evidence = sanitizeAIText(s.evidence, 2000);
    // When not empty, this sends the input to refineProposal instead of addProposal in the last
    // loop.
    p.refinementId = s.targetProposalID;
    if (thread)
      if (auto f = in.checkFingerprints.find(source.threadId); f != in.checkFingerprints.end())
        p.checkFingerprint = f->second;
    inputs.push_back(std::move(p));
  }

  // A separate pass, so that an invalid input late in the list stops the batch before an earlier
  // one is stored.
  for (const auto& p : inputs)
    if (auto valid = store.validateProposal(p, in.now); !valid) return fail(valid.error());

  std::vector<Proposal> stored;
  std::set<std::string> ids;
  for (const auto& p : inputs) {
    auto saved = p.refinementId.empty() ? store.addProposal(p, in.now)
                                        : refineProposal(store, p.refinementId, p, context, in.now);
    if (!saved) return fail(saved.error());
    // Two inputs can come back as the same stored proposal; it is then returned once, in its first
    // position.
    if (ids.insert(saved->id).second) stored.push_back(std::move(*saved));
  }
  return stored;
}

}  // namespace velmora::assistant
