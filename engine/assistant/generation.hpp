#pragma once
// One POST /ai/generate, from the decoded request to the answer, as a row of named steps. Each
// step that may end the request returns true to go on, or false once it has written the answer
// itself. The steps share the request's state in this one record, so each lives in the file of
// the work it does: request checks, context and model call, task checks, suggestions, actions.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/assistant_service.hpp"
#include "assistant/context_builder.hpp"
#include "assistant/generate_records.hpp"
#include "assistant/task_checks.hpp"
#include "core/http/router.hpp"
#include "core/store/proposal_records.hpp"

namespace velmora::assistant {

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

// The answer of a completed generation; members in alphabetical order.
struct GenerateAnswer {
  std::vector<json::Raw> actions;  // the results of the actions that ran; left out when none ran
  std::optional<CalendarSearchInfo> calendarSearch;
  std::optional<MailSearchInfo> mailSearch;
  std::vector<Proposal> proposals;
  std::vector<Source> sources;
  std::optional<TaskCheck> taskCheck;
  std::string text;
  void describe(json::Fields& f) {
    f("actions", actions, json::omitEmpty)("calendarSearch", calendarSearch, json::omitEmpty)(
        "mailSearch", mailSearch)("proposals", proposals)("sources", sources)("taskCheck", taskCheck)("text", text);
  }
};

// What the assistant's actions keep of one request between their steps; defined with them.
struct ActionSteps;

struct Generation {
  Generation(AssistantService& service, http::ResponseWriter& w, http::Request& r);

  // Every step in order; the answer is written when it returns.
  void run();

  // ---- checking the request (generate_request_checks.cpp) ----
  bool checkRequest();      // decoding and the request's own limits
  bool readSwitches();      // the settings; an automatic run while switched off
  bool checkReadiness();    // calendar range, demo mode, sign-in, a conversation where one is needed

  // ---- context and the model (generate_context.cpp) ----
  bool buildRequestContext();  // the context, the writing style and the empty-search answer
  void applyTone();
  bool prepareModelRequest();  // the request record, the history and the fitted context
  bool askModel();             // the context into the request, and the call
  // One call to the hosted service with the request as it now stands.
  bool callService(ManagedResponse& into);
  void buildAnswer();          // the cited sources, the mail search and the visible calendar
  void respond();

  // ---- task checks (generate_task_check.cpp) ----
  // An automatic run while the assistant or its task recommendations are off.
  bool answerRecommendationsOff();
  void startTaskCheck();
  // Records an outcome of the request's check; does nothing without one.
  void record(const std::string& status, const std::string& reason, std::int64_t count);
  bool claimAutomaticRun();    // the lock, the switches again, the claim, the fixed instructions
  bool confirmAutomaticRun();  // the switches after the model call
  void countProposals();
  // True while an automatic run may go on: settings readable, both switches on, not cancelled.
  bool recommendationsStillOn();

  // ---- suggestions (generate_suggestions.cpp) ----
  bool saveSuggestions();

  // ---- assistant actions (generate_actions.cpp) ----
  bool replayActionRequest();
  bool markVisibleUnread();
  bool advertiseActions();
  bool runCalendarLookups();
  bool prepareActions();
  bool runActions();
  bool saveReceipt();

  // Answers 400 "invalid request", or a sentence as a problem; both give false.
  bool invalid();
  bool say(std::string sentence);
  bool answerError(const Error& error);

  AssistantService& service;
  const AssistantConfig& config;
  http::ResponseWriter& w;
  http::Request& r;

  GenerateRequest req;
  std::string instructions;  // cleaned, then as sent
  AISettings settings;
  std::string token;
  std::chrono::system_clock::time_point now{};
  ContextInputs inputs;

  std::vector<Source> sources;
  ManagedContext context;
  ManagedRequest managed;
  ManagedResponse reply;

  std::optional<TaskCheck> check;
  std::optional<TaskCheckKey> checkKey;  // the requested conversation's, for a "tasks" request
  Error checkKeyError;                   // why there is none
  bool claimed = false;                  // this request holds the recommendation run's claim
  // The fingerprints of the conversations the request shows the model, taken before the call.
  std::map<std::string, std::string> checkFingerprints;
  std::unique_lock<std::mutex> recommendation;

  std::vector<Proposal> saved;  // the proposals the reply's suggestions gave
  GenerateAnswer answer;
  std::shared_ptr<ActionSteps> actions;
};

}  // namespace velmora::assistant
