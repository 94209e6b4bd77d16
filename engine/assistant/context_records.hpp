#pragma once
// The one bounded record of what the assistant may read, sent with every generation request,
// and the citable items (sources) a model reply is checked against.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/mail_search.hpp"
#include "core/json/record.hpp"

namespace velmora::assistant {

inline constexpr std::size_t kContextBudget = 12000;

struct BusyInterval {
  std::string calendarId, start, end;
  void describe(json::Fields& f) { f("calendarId", calendarId)("start", start)("end", end); }
};

struct Availability {
  std::string accountId, start, end;
  bool partial = false;
  std::int64_t calendars = 0;  // how many calendars were asked
  std::vector<BusyInterval> busy;
  void describe(json::Fields& f) {
    f("accountId", accountId)("start", start)("end", end)("partial", partial)("calendars", calendars)("busy", busy);
  }
};

struct ActionAccount {
  std::string id, email;
  bool calendar = false, mailAllowed = false;
  // Always written: the model reads an absent flag as allowed.
  void describe(json::Fields& f) { f("id", id)("email", email)("calendar", calendar)("mailAllowed", mailAllowed); }
};

struct CalendarLookup {
  std::string accountId, start, end;
  bool partial = false;
  std::int64_t count = 0;
  void describe(json::Fields& f) { f("accountId", accountId)("start", start)("end", end)("partial", partial)("count", count); }
};

struct ContextProposal {
  std::string id, kind, state, sourceID, title, targetTaskID, dueDate, notes, dueAt;
  void describe(json::Fields& f) {
    f("id", id)("kind", kind)("state", state)("sourceID", sourceID)("title", title)("targetTaskID", targetTaskID,
                                                                                     json::omitEmpty)(
        "dueDate", dueDate, json::omitEmpty)("notes", notes, json::omitEmpty)("dueAt", dueAt, json::omitEmpty);
  }
};

struct ContextAttachment {
  std::string name, type;
  std::int64_t size = 0;
  void describe(json::Fields& f) { f("name", name)("type", type)("size", size); }
};

struct ContextMessage {
  std::vector<ContextAttachment> attachments;
  std::string from, date, body;
  void describe(json::Fields& f) {
    f("attachments", attachments, json::omitEmpty)("from", from)("date", date)("body", body);
  }
};

struct ContextThread {
  std::string ownerEmail, id, accountId, subject;
  std::vector<ContextMessage> messages;
  void describe(json::Fields& f) {
    f("ownerEmail", ownerEmail, json::omitEmpty)("id", id)("accountId", accountId)("subject", subject)("messages",
                                                                                                      messages);
  }
};

struct ContextTask {
  std::string sourceThreadId, sourceAccountId, updatedAt, id, title, notes, status, dueDate;
  void describe(json::Fields& f) {
    f("sourceThreadId", sourceThreadId, json::omitEmpty)("sourceAccountId", sourceAccountId, json::omitEmpty)(
        "updatedAt", updatedAt, json::omitEmpty)("id", id)("title", title)("notes", notes)("status", status)(
        "dueDate", dueDate);
  }
};

struct ContextEvent {
  std::string providerId, etag;  // kept for actions, never sent
  std::string id, accountId, calendarId, summary, description, start, end, timeZone, location;
  void describe(json::Fields& f) {
    f("id", id)("accountId", accountId)("calendarId", calendarId)("summary", summary)("description", description)(
        "start", start)("end", end)("timeZone", timeZone)("location", location);
  }
};

struct SnapshotEvent {
  std::string id, calendarId, summary, description, start, end, timeZone, location;
  void describe(json::Fields& f) {
    f("id", id)("calendarId", calendarId)("summary", summary)("description", description)("start", start)("end", end)(
        "timeZone", timeZone)("location", location);
  }
};

// The visible calendar range the mail window sends, and (checked and ranked) what is sent on.
struct CalendarSnapshot {
  std::string accountId, start, end;
  std::vector<std::string> calendarIds;
  std::vector<SnapshotEvent> events;
  std::int64_t totalEvents = 0;
  bool truncated = false, partial = false;
  void describe(json::Fields& f) {
    f("accountId", accountId)("start", start)("end", end)("calendarIds", calendarIds)("events", events)(
        "totalEvents", totalEvents)("truncated", truncated)("partial", partial);
  }
};

struct StyleExample {
  std::string text;
  void describe(json::Fields& f) { f("text", text); }
};

struct ManagedContext {
  std::vector<Availability> availability;
  std::vector<ActionAccount> accounts;
  std::vector<CalendarLookup> calendarLookups;
  std::vector<ContextProposal> proposals;
  std::vector<ContextThread> threads;
  std::vector<ContextTask> tasks;
  std::vector<ContextEvent> events;
  std::optional<CalendarSnapshot> calendarContext;
  std::vector<StyleExample> styleExamples;
  std::optional<MailSearchInfo> mailSearch;
  void describe(json::Fields& f) {
    f("availability", availability, json::omitEmpty)("accounts", accounts, json::omitEmpty)(
        "calendarLookups", calendarLookups, json::omitEmpty)("proposals", proposals, json::omitEmpty)(
        "threads", threads)("tasks", tasks)("events", events)("calendarContext", calendarContext, json::omitEmpty)(
        "styleExamples", styleExamples, json::omitEmpty)("mailSearch", mailSearch, json::omitEmpty);
  }
};

struct Source {
  std::string id, kind, title, threadId, accountId, taskId, calendarId, start, end;
  void describe(json::Fields& f) {
    f("id", id)("kind", kind)("title", title)("threadId", threadId, json::omitEmpty)("accountId", accountId,
                                                                                     json::omitEmpty)(
        "taskId", taskId, json::omitEmpty)("calendarId", calendarId, json::omitEmpty)("start", start, json::omitEmpty)(
        "end", end, json::omitEmpty);
  }
};

struct FitResult {
  std::vector<Source> sources;
  bool trimmed = false;
};

// Trims the record, one piece at a time in a fixed order of preference, until its JSON is at most
// `budget` bytes: proposal notes and proposals, visible-calendar events, events, busy intervals
// (the availability then partial), calendar lookups, tasks, style examples, visible calendar
// ids, then the threads (oldest messages of the last thread first, so the thread being answered
// goes last), then action accounts and availability. Sources that lost their item go too.
FitResult fitAIContext(std::vector<Source> sources, ManagedContext& context, std::size_t budget = kContextBudget);

// The byte length of the record's JSON, exactly as it is sent.
std::size_t encodedSize(const ManagedContext& context);

}  // namespace velmora::assistant
