#pragma once
// The assistant's actions in their three forms: as the model asks for them, checked and bound to
// an exact target (what execution and undo need, stored as JSON), and their outcome as the user
// sees it.
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/routes/mail_syncer.hpp"
#include "core/store/followup_records.hpp"
#include "planner/calendar/calendar_records.hpp"

namespace velmora::assistant {

// An action or lookup as the model returns it. A nullable member is absent or null when not
// given, which differs from an empty text.
struct AssistantAction {
  std::string kind, accountId, sourceID, calendarId, instruction;
  std::string to, cc, subject, body;
  std::optional<std::string> summary, description, location, start, end, timeZone;
  std::vector<std::string> guests;
  bool notify = false;
  void describe(json::Fields& f) {
    f("kind", kind)("accountId", accountId)("sourceID", sourceID)("calendarId", calendarId)(
        "instruction", instruction)("to", to)("cc", cc)("subject", subject)("body", body)("summary", summary)(
        "description", description)("location", location)("start", start)("end", end)("timeZone", timeZone)(
        "guests", guests)("notify", notify);
  }
};

// Statuses of an action result.
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kConfirmationRequired = "confirmation_required";
inline constexpr const char* kUnknown = "unknown";
inline constexpr const char* kDismissed = "dismissed";
inline constexpr const char* kUndone = "undone";

struct ActionResult {
  std::string id, kind, status, message, title, accountId, threadId, to, cc, body, start, end;
  std::vector<std::string> guests;
  std::string undoId, draftId;
  bool notify = false;
  void describe(json::Fields& f) {
    f("id", id)("kind", kind)("status", status)("message", message)("title", title)("accountId", accountId)(
        "threadId", threadId, json::omitEmpty)("to", to, json::omitEmpty)("cc", cc, json::omitEmpty)(
        "body", body, json::omitEmpty)("start", start, json::omitEmpty)("end", end, json::omitEmpty)(
        "guests", guests, json::omitEmpty)("undoId", undoId, json::omitEmpty)("draftId", draftId, json::omitEmpty)(
        "notify", notify);
  }
};

// A checked action with everything its execution and undo need.
struct PreparedAction {
  ActionResult result;
  Draft draft;
  std::string replyMessageId;
  FollowUpInput followup;
  std::string followupId, folder;
  meetingInput event;
  meetingUpdateInput update;
  std::string eventId, etag, calendarId;
  bool notify = false;
  std::vector<std::string> restoreMailboxIds;
  std::optional<bool> restoreUnread, restoreStarred;
  std::vector<std::string> afterMailboxIds;
  void describe(json::Fields& f) {
    f("result", result)("draft", draft)("replyMessageId", replyMessageId, json::omitEmpty)("followup", followup)(
        "followupId", followupId)("folder", folder)("event", event)("update", update)("eventId", eventId)(
        "etag", etag)("calendarId", calendarId)("notify", notify)("restoreMailboxIds", restoreMailboxIds,
                                                                    json::omitEmpty)(
        "restoreUnread", restoreUnread, json::omitEmpty)("restoreStarred", restoreStarred, json::omitEmpty)(
        "afterMailboxIds", afterMailboxIds, json::omitEmpty);
  }
};

// The mail kinds whose target is one thread of the context.
bool isMailKind(const std::string& kind);
// The kinds that change a thread's flags or folder through the store (undoable).
bool isFlagKind(const std::string& kind);
bool isMoveKind(const std::string& kind);
bool isCalendarKind(const std::string& kind);
bool isLookupKind(const std::string& kind);

}  // namespace velmora::assistant
