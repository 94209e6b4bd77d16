// POST /ai/generate: checks the request, builds the bounded context, asks the hosted service once
// (the context fitted again just before the call) and answers the reply with the sources it
// cites. Suggestions, actions and task checks plug in at the marked steps when they exist.
#include <date/date.h>
#include <date/tz.h>
#include <re2/re2.h>

#include <set>

#include "assistant/assistant_service.hpp"
#include "assistant/context_builder.hpp"
#include "assistant/history.hpp"
#include "assistant/style_examples.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/http/respond.hpp"

namespace velmora::assistant {

namespace {

constexpr const char* kAutomaticInstructions =
    "Recommend only clear, actionable tasks requested of the recipient in the latest email. Ignore newsletters, "
    "promotions, automated receipts, completed requests and requests made only in quoted history. Return no "
    "suggestions if there is no clear next step. Use a short action title and include a due date only if explicitly "
    "supported. Review supplied related tasks first: propose update or complete only with an exact supporting "
    "excerpt from the supplied latest message; a reply or acknowledgement alone never completes work. For "
    "update/complete use targetTaskID exactly as supplied and cite the email sourceID.";

struct TaskCheck {
  std::string threadId, status, reason, checkedAt;
  std::int64_t proposalCount = 0;
  void describe(json::Fields& f) {
    f("threadId", threadId)("status", status)("reason", reason)("checkedAt", checkedAt)("proposalCount",
                                                                                       proposalCount);
  }
};

struct CalendarSearchInfo {
  std::int64_t loadedEvents = 0, sharedEvents = 0;
  bool truncated = false, partial = false;
  std::int64_t calendarCount = 0;
  std::string start, end;
  void describe(json::Fields& f) {
    f("loadedEvents", loadedEvents)("sharedEvents", sharedEvents)("truncated", truncated)("partial", partial)(
        "calendarCount", calendarCount)("start", start)("end", end);
  }
};

struct GenerateAnswer {
  std::optional<CalendarSearchInfo> calendarSearch;
  std::optional<MailSearchInfo> mailSearch;
  std::vector<json::Raw> proposals;
  std::vector<Source> sources;
  std::optional<TaskCheck> taskCheck;
  std::string text;
  void describe(json::Fields& f) {
    f("calendarSearch", calendarSearch, json::omitEmpty)("mailSearch", mailSearch)("proposals", proposals)(
        "sources", sources)("taskCheck", taskCheck)("text", text);
  }
};

struct EmptySearchAnswer {
  std::string text;
  std::vector<Source> sources;
  std::vector<json::Raw> proposals;
  std::optional<MailSearchInfo> mailSearch;
  void describe(json::Fields& f) { f("text", text)("sources", sources)("proposals", proposals)("mailSearch", mailSearch); }
};

struct TaskCheckError {
  std::string error;
  TaskCheck taskCheck;
  void describe(json::Fields& f) { f("error", error)("taskCheck", taskCheck); }
};

void respondTaskCheckError(http::ResponseWriter& w, const std::string& sentence, const TaskCheck& check) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(500);
  w.write(json::encode(TaskCheckError{sentence, check}).text + "\n");
}

std::string utcSeconds(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(t));
}

std::string utcMillis(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::milliseconds>(t));
}

bool validRequestId(const std::string& id) {
  static const RE2 pattern("^[A-Za-z0-9_.:-]{8,128}$");
  return RE2::FullMatch(id, pattern);
}

std::string toneSentence(const std::string& tone) {
  if (tone == "warm") return "Use a warm, friendly tone without adding unsupported familiarity or commitments.";
  if (tone == "formal") return "Use a professional, formal tone with clear, plain language.";
  if (tone == "concise") return "Keep the reply concise and direct while retaining the necessary details.";
  return "";
}

bool isLookup(const json::Raw& action) {
  auto j = nlohmann::json::parse(action.text, nullptr, false);
  if (!j.is_object()) return false;
  auto kind = j.value("kind", std::string());
  return kind == "find_events" || kind == "check_availability";
}

}  // namespace

bool validAppContext(const std::optional<AppContext>& app) {
  if (!app) return true;
  const AppContext& a = *app;
  if (a.view != "mail" && a.view != "tasks" && a.view != "calendar" && a.view != "assistant") return false;
  if (a.mailbox.size() > 16 || a.selectedDate.size() > 10 || a.timeZone.size() > 100 || a.calendarView.size() > 8)
    return false;
  static const std::set<std::string> mailboxes = {"inbox", "sent", "drafts", "archive", "trash", "spam", "starred"};
  if (!a.mailbox.empty() && (a.view != "mail" || !mailboxes.contains(a.mailbox))) return false;
  if (a.view != "calendar" && (!a.selectedDate.empty() || !a.calendarView.empty())) return false;
  if (!a.selectedDate.empty() && !validCalendarDate(a.selectedDate)) return false;
  if (!a.calendarView.empty() && a.calendarView != "day" && a.calendarView != "week" && a.calendarView != "month")
    return false;
  if (!a.timeZone.empty() && !loadZone(a.timeZone)) return false;
  return true;
}

void AssistantService::generate(http::ResponseWriter& w, http::Request& r) {
  auto invalid = [&] { http::respondError(w, requestInvalid()); };
  auto say = [&](std::string sentence) { http::respondError(w, problem(std::move(sentence))); };

  GenerateRequest req;
  if (!http::decode(w, r, req)) return;
  const std::string& mode = req.mode;
  if (mode != "brief" && mode != "tasks" && mode != "reply" && mode != "schedule" && mode != "chat") return invalid();
  if (!req.requestId.empty() && (mode != "chat" || !validRequestId(req.requestId))) return invalid();
  if (req.actionAccountId.size() > 256) return invalid();
  if (!validAIHistoryInput(req.history) || (!req.history.empty() && mode != "chat")) return invalid();
  if (req.automatic && (mode != "tasks" || req.threadId.empty() || !req.instructions.empty())) return invalid();
  if (req.threadId.size() > 2048 || req.instructions.size() > 1000 || req.timeZone.size() > 100) return invalid();
  if (!validAppContext(req.appContext)) return say("Check the current screen context and try again.");
  bool briefOrChat = mode == "brief" || mode == "chat";
  if (!briefOrChat && (req.searchMail || !req.accounts().empty() || req.includeTasks || req.includeCalendar ||
                       !req.timeZone.empty()))
    return invalid();
  if (req.accounts().size() > 20 || (!req.accounts().empty() && !req.searchMail)) return invalid();
  std::string instructions = sanitizeAIText(req.instructions, 1000);
  if (mode == "chat" && instructions.empty()) return say("Type a message before chatting with Zorvi.");
  if (req.includeCalendar) {
    if (!loadZone(req.timeZone)) return say("Choose a valid time zone before including your calendar.");
  } else if (!req.timeZone.empty()) {
    return invalid();
  }

  auto settings = settings_.read();
  if (!settings) return http::respondError(w, settings.error());
  auto now = config_.now();
  ContextInputs inputs{config_.store, config_.proposals, config_.dayEvents, config_.demo, Instant(now)};
  if (req.automatic && (!settings->enabled || !settings->taskRecommendationsEnabled)) {
    if (!buildContext(inputs, req, r.stop)) return say("Automatic task recommendations are off.");
    return respondTaskCheckError(w, "Automatic task recommendations are off.",
                                 TaskCheck{req.threadId, "not_checked", "disabled", utcMillis(now), 0});
  }
  if (!settings->enabled) return say("Turn on Brisel AI in Settings before generating.");
  if (req.calendarContext && (!req.includeCalendar || !req.appContext || req.appContext->view != "calendar" ||
                              !briefOrChat))
    return invalid();
  if (req.includeCalendar && req.appContext && req.appContext->view == "calendar" && !req.calendarContext)
    return say("Refresh the visible calendar in Brisel before asking Zorvi about calendar events.");
  if (config_.demo) return say("Brisel AI is unavailable in demo mode.");
  auto token = accessToken();
  if (!token) return http::respondError(w, token.error());
  if (token->empty()) return say("Connect your Brisel AI account in Settings first.");
  if ((mode == "tasks" || mode == "reply" || mode == "schedule") && req.threadId.empty())
    return say("Choose an email first.");

  auto built = buildContext(inputs, req, r.stop);
  if (!built) return http::respondError(w, built.error());
  std::vector<Source> sources = std::move(built->sources);
  ManagedContext context = std::move(built->context);

  if (mode == "reply" && settings->writingStyleEnabled && settings->mailboxSearchEnabled) {
    if (sources.size() != 1 || sources[0].kind != "email_thread")
      return say("Choose a valid email before using your writing style.");
    auto examples = replyWritingStyleExamples(*config_.store, sources[0].accountId, sources[0].threadId);
    if (!examples) return say("Could not prepare your local writing style examples.");
    context.styleExamples = std::move(*examples);
  }
  if (briefOrChat && req.searchMail && req.requestId.empty() && context.mailSearch &&
      context.mailSearch->matchedThreads == 0 && context.threads.empty() && context.tasks.empty() &&
      context.events.empty() && (!context.calendarContext || context.calendarContext->events.empty()))
    return http::respondValue(w, EmptySearchAnswer{"No matching locally synced conversations were found. No model "
                                                   "request was made.",
                                                   {}, {}, context.mailSearch});

  std::optional<TaskCheck> check;
  if (mode == "tasks") check = TaskCheck{req.threadId, "not_checked", "pending", utcMillis(now), 0};
  auto record = [&](std::string status, std::string reason, std::int64_t count) {
    if (!check) return;
    *check = TaskCheck{req.threadId, std::move(status), std::move(reason), utcMillis(config_.now()), count};
  };

  std::unique_lock<std::mutex> recommendation;
  auto stillOn = [&] {
    auto again = settings_.read();
    return again && again->enabled && again->taskRecommendationsEnabled && !r.stop.stop_requested();
  };
  if (req.automatic) {
    recommendation = std::unique_lock(recommendationMu_);
    if (!stillOn()) {
      record("not_checked", "disabled", 0);
      return say("Automatic task recommendations were stopped.");
    }
    instructions = kAutomaticInstructions;
  }
  if (mode == "reply") {
    std::string sentence = toneSentence(settings->writingTone);
    if (!sentence.empty()) {
      std::string preference = "Reply tone preference: " + sentence +
                               " The user's explicit instructions take precedence over this preference.";
      std::string combined = instructions.empty() ? preference : instructions + "\n\n" + preference;
      if (combined.size() <= 1000) instructions = std::move(combined);
    }
  }

  ManagedRequest managed;
  managed.capabilities = {"task_lifecycle_v1"};
  managed.currentTime = utcSeconds(now);
  managed.mode = mode;
  managed.instructions = instructions;
  managed.appContext = req.appContext;
  if (req.mailContext && req.mailContext->mailboxKey == "unread" && managed.appContext &&
      managed.appContext->view == "mail")
    managed.appContext->mailbox = "inbox";

  auto history = prepareHistory(req.history, sources, config_.proposals);
  if (!history) {
    record("failed", "invalid_history", 0);
    return http::respondError(w, history.error());
  }
  context.proposals = std::move(history->proposals);
  // Fitted here, after everything the request adds to the context, and never grown afterwards.
  auto fitted = fitAIContext(std::move(sources), context);
  sources = std::move(fitted.sources);
  std::set<std::string> keptProposals, keptSources;
  for (const auto& p : context.proposals) keptProposals.insert(p.id);
  for (const auto& s : sources) keptSources.insert(s.id);
  for (auto& turn : history->turns) {
    bool whole = std::all_of(turn.proposalIds.begin(), turn.proposalIds.end(),
                             [&](const std::string& id) { return keptProposals.contains(id); }) &&
                 std::all_of(turn.sourceIds.begin(), turn.sourceIds.end(),
                             [&](const std::string& id) { return keptSources.contains(id); });
    if (whole) managed.history.push_back(std::move(turn));
  }
  managed.context = std::move(context);

  json::Encoded body = json::encode(managed);
  ManagedResponse reply;
  if (!config_.service->post("/api/ai/generate", *token, &body, &reply, r.stop)) {
    record("failed", "provider", 0);
    const std::string sentence = "Brisel AI could not complete this request. Check your connection and try again.";
    if (check) return respondTaskCheckError(w, sentence, *check);
    return say(sentence);
  }
  if (req.automatic && !stillOn()) {
    record("not_checked", "disabled", 0);
    return say("Automatic task recommendations were stopped.");
  }

  std::size_t lookups = std::count_if(reply.actions.begin(), reply.actions.end(), isLookup);
  if (lookups > 0) {
    if (req.requestId.empty() || mode != "chat" || !req.includeCalendar || lookups != reply.actions.size() ||
        lookups > 2)
      return invalid();
    // Calendar lookups run through the assistant's actions, which this engine does not carry yet.
    return say("Zorvi could not finish checking your calendar. No action was taken.");
  }

  record("no_action", "", 0);
  GenerateAnswer answer;
  answer.text = sanitizeAIText(reply.text, static_cast<long>(kMaxServiceAnswer));
  std::set<std::string> cited;
  for (const auto& id : reply.sourceIDs) {
    if (cited.contains(id)) continue;
    for (const auto& s : sources)
      if (s.id == id) {
        answer.sources.push_back(s);
        cited.insert(id);
        break;
      }
  }
  answer.mailSearch = managed.context.mailSearch;
  answer.taskCheck = check;
  if (const auto& visible = managed.context.calendarContext) {
    bool requestPartial = req.calendarContext && req.calendarContext->partial;
    answer.calendarSearch = CalendarSearchInfo{
        visible->totalEvents,
        static_cast<std::int64_t>(visible->events.size()),
        visible->truncated || visible->totalEvents > static_cast<std::int64_t>(visible->events.size()) ||
            requestPartial,
        requestPartial,
        static_cast<std::int64_t>(visible->calendarIds.size()),
        visible->start,
        visible->end};
  }
  http::respondValue(w, answer);
}

}  // namespace velmora::assistant
