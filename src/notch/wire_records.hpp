/*
 * Holds plain structs whose describe() hands a Fields object one chain of key and member pairs;
 * decode<T> and encode both work from that chain, so a key is changed in one place. Records nest:
 * a Snapshot carries NotchItems and an optional AIContext, and a ChatReply carries two optional
 * search records. Options on a pair change how a missing or absent value is treated, and closed()
 * at the head of a chain makes the record strict about its keys.
 */
#pragma once
// The records that travel between the mail window, the notch panel and this program, each
// declaring its keys once (see record_fields.hpp): which are required, what a missing key decodes
// to, which records refuse keys they do not list, and the order they are written in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notch/record_fields.hpp"

namespace velmora::desktop::notch {

// Only the first four keys must be present: {"id":"a","kind":"mail","title":"t","detail":"d"}
// decodes with the five optionals empty. The times are text, and nothing here checks their format
// or order.
struct NotchItem {
  std::string id;
  std::string kind;
  std::string title;
  std::string detail;
  std::optional<std::string> threadId;
  std::optional<std::string> accountId;
  std::optional<bool> urgent;
  std::optional<std::string> startTime;
  std::optional<std::string> endTime;
  bool operator==(const NotchItem&) const = default;
  void describe(Fields& f) {
    f("id", id)("kind", kind)("title", title)("detail", detail)("threadId", threadId)("accountId", accountId)(
        "urgent", urgent)("startTime", startTime)("endTime", endTime);
  }
};

struct AIContext {
  // Absent, false and true are three different states, and the defaulted comparison treats absent
  // and false as unequal.
  std::optional<bool> enabled;
  bool mailboxSearchEnabled = false;
  bool calendarSearchEnabled = false;
  std::optional<std::string> calendarContextLabel;
  bool searchMail = false;
  bool includeSelectedEmail = false;
  std::optional<std::string> selectedThreadId;
  std::optional<std::string> selectedEmailTitle;
  bool includeTasks = false;
  bool includeCalendar = false;
  bool operator==(const AIContext&) const = default;
  void describe(Fields& f) {
    // An absent enabled leaves its key out, while an optional without that option, such as
    // aiContext in Snapshot, is written as null. The two keys marked defaultWhenMissing may be
    // left out and decode to false; the other plain booleans must be present.
    f.closed()("enabled", enabled, omitWhenAbsent)("mailboxSearchEnabled", mailboxSearchEnabled)(
        "calendarSearchEnabled", calendarSearchEnabled, defaultWhenMissing)("calendarContextLabel",
                                                                            calendarContextLabel)(
        "searchMail", searchMail)("includeSelectedEmail", includeSelectedEmail, defaultWhenMissing)(
        "selectedThreadId", selectedThreadId)("selectedEmailTitle", selectedEmailTitle)("includeTasks", includeTasks)(
        "includeCalendar", includeCalendar);
  }
};

struct Snapshot {
  std::vector<NotchItem> items;
  // The counts are carried as sent and not derived from items, so changing items does not update
  // them.
  std::uint32_t dueCount = 0;
  std::uint32_t mailCount = 0;
  std::string status;
  std::optional<AIContext> aiContext;
  bool operator==(const Snapshot&) const = default;
  void describe(Fields& f) {
    f("items", items)("dueCount", dueCount)("mailCount", mailCount)("status", status)("aiContext", aiContext);
  }
};

// Because the chain is closed,
// {"searchMail":true,"includeTasks":true,"includeCalendar":true,"x":1} is refused for its x; the
// missing includeSelectedEmail alone would simply decode to false.
struct ContextChoices {
  bool searchMail = false;
  bool includeSelectedEmail = false;
  std::optional<std::string> selectedThreadId;
  bool includeTasks = false;
  bool includeCalendar = false;
  bool operator==(const ContextChoices&) const = default;
  void describe(Fields& f) {
    f.closed()("searchMail", searchMail)("includeSelectedEmail", includeSelectedEmail, defaultWhenMissing)(
        "selectedThreadId", selectedThreadId)("includeTasks", includeTasks)("includeCalendar", includeCalendar);
  }
};

struct ChatRequest {
  std::string id;
  std::string prompt;
  bool searchMail = false;
  bool includeSelectedEmail = false;
  std::optional<std::string> selectedThreadId;
  bool includeTasks = false;
  bool includeCalendar = false;
  std::string timeZone;
  bool operator==(const ChatRequest&) const = default;
  void describe(Fields& f) {
    // This chain is not closed, unlike the one in ContextChoices. Nothing here ties
    // includeSelectedEmail to selectedThreadId, so code that uses them must cope with one arriving
    // without the other.
    f("id", id)("prompt", prompt)("searchMail", searchMail)("includeSelectedEmail", includeSelectedEmail,
                                                             defaultWhenMissing)(
        "selectedThreadId", selectedThreadId)("includeTasks", includeTasks)("includeCalendar", includeCalendar)(
        "timeZone", timeZone);
  }
};

struct MailSearchInfo {
  std::uint32_t indexedThreads = 0;
  std::uint32_t matchedThreads = 0;
  std::uint32_t includedThreads = 0;
  bool truncated = false;
  std::vector<std::string> filters;
  bool replyHeuristic = false;
  bool operator==(const MailSearchInfo&) const = default;
  void describe(Fields& f) {
    // A missing filters decodes to an empty list and a missing replyHeuristic to false; the three
    // counts and truncated are required.
    f.closed()("indexedThreads", indexedThreads)("matchedThreads", matchedThreads)("includedThreads",
                                                                                   includedThreads)(
        "truncated", truncated)("filters", filters, defaultWhenMissing)("replyHeuristic", replyHeuristic,
                                                                        defaultWhenMissing);
  }
};

// All seven keys are required, since no member is optional or marked defaultWhenMissing.
struct CalendarSearchInfo {
  std::uint32_t loadedEvents = 0;
  std::uint32_t sharedEvents = 0;
  bool truncated = false;
  bool partial = false;
  std::uint32_t calendarCount = 0;
  std::string start;
  std::string end;
  bool operator==(const CalendarSearchInfo&) const = default;
  void describe(Fields& f) {
    f.closed()("loadedEvents", loadedEvents)("sharedEvents", sharedEvents)("truncated", truncated)(
        "partial", partial)("calendarCount", calendarCount)("start", start)("end", end);
  }
};

// The error key is required even when there is nothing to report: {"id":"r","text":"t"} is
// refused, while an empty error string passes.
struct ChatReply {
  std::string id;
  std::string text;
  std::string error;
  std::optional<MailSearchInfo> mailSearch;
  std::optional<CalendarSearchInfo> calendarSearch;
  bool operator==(const ChatReply&) const = default;
  void describe(Fields& f) {
    f("id", id)("text", text)("error", error)("mailSearch", mailSearch)("calendarSearch", calendarSearch);
  }
};

struct NotchGeometry {
  double width = 0;
  double height = 0;
  double handleHeight = 0;
  double cameraWidth = 0;
  // Only ever written, for the panel's page.
  void describe(Fields& f) {
    f("width", width)("height", height)("handleHeight", handleHeight)("cameraWidth", cameraWidth);
  }
};

// The decoders by name, as the command table hands them to its argument reader.
inline constexpr auto decodeNotchItem = &decode<NotchItem>;
inline constexpr auto decodeAIContext = &decode<AIContext>;
inline constexpr auto decodeSnapshot = &decode<Snapshot>;
inline constexpr auto decodeContextChoices = &decode<ContextChoices>;
inline constexpr auto decodeChatRequest = &decode<ChatRequest>;
inline constexpr auto decodeMailSearchInfo = &decode<MailSearchInfo>;
inline constexpr auto decodeCalendarSearchInfo = &decode<CalendarSearchInfo>;
// Taking the address instantiates decode for the record, so a type listed here needs a describe()
// that works with Fields.
inline constexpr auto decodeChatReply = &decode<ChatReply>;

}  // namespace velmora::desktop::notch
