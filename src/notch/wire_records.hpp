#pragma once
// The records that travel between the mail window, the notch panel and this program: their keys,
// which are required, what a missing key decodes to, and the order they are written in.
//
// Decoding: a missing required key, a key given twice or a value of the wrong type fails; for
// optional members a missing key and null both mean absent; "default false" members treat a
// missing key as false but refuse null. Open records ignore keys they do not list, closed ones
// refuse them. Counts are integers from 0 to 4294967295.
// Encoding: every key in the listed order, an absent optional as null, except `enabled` of
// AIContext, which is left out when absent.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_text.hpp"

namespace velmora::desktop::notch {

using Json = nlohmann::ordered_json;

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
};

struct AIContext {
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
};

struct Snapshot {
  std::vector<NotchItem> items;
  std::uint32_t dueCount = 0;
  std::uint32_t mailCount = 0;
  std::string status;
  std::optional<AIContext> aiContext;
  bool operator==(const Snapshot&) const = default;
};

struct ContextChoices {
  bool searchMail = false;
  bool includeSelectedEmail = false;
  std::optional<std::string> selectedThreadId;
  bool includeTasks = false;
  bool includeCalendar = false;
  bool operator==(const ContextChoices&) const = default;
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
};

struct MailSearchInfo {
  std::uint32_t indexedThreads = 0;
  std::uint32_t matchedThreads = 0;
  std::uint32_t includedThreads = 0;
  bool truncated = false;
  std::vector<std::string> filters;
  bool replyHeuristic = false;
  bool operator==(const MailSearchInfo&) const = default;
};

struct CalendarSearchInfo {
  std::uint32_t loadedEvents = 0;
  std::uint32_t sharedEvents = 0;
  bool truncated = false;
  bool partial = false;
  std::uint32_t calendarCount = 0;
  std::string start;
  std::string end;
  bool operator==(const CalendarSearchInfo&) const = default;
};

struct ChatReply {
  std::string id;
  std::string text;
  std::string error;
  std::optional<MailSearchInfo> mailSearch;
  std::optional<CalendarSearchInfo> calendarSearch;
  bool operator==(const ChatReply&) const = default;
};

struct NotchGeometry {
  double width = 0;
  double height = 0;
  double handleHeight = 0;
  double cameraWidth = 0;
};

// Parses JSON text, refusing a key given twice in any object (the parser alone would keep one).
Outcome<Json> parseStrict(std::string_view text);

Outcome<NotchItem> decodeNotchItem(const Json& v);
Outcome<AIContext> decodeAIContext(const Json& v);
Outcome<Snapshot> decodeSnapshot(const Json& v);
Outcome<ContextChoices> decodeContextChoices(const Json& v);
Outcome<ChatRequest> decodeChatRequest(const Json& v);
Outcome<MailSearchInfo> decodeMailSearchInfo(const Json& v);
Outcome<CalendarSearchInfo> decodeCalendarSearchInfo(const Json& v);
Outcome<ChatReply> decodeChatReply(const Json& v);

Json encode(const NotchItem& r);
Json encode(const AIContext& r);
Json encode(const Snapshot& r);
Json encode(const ContextChoices& r);
Json encode(const ChatRequest& r);
Json encode(const MailSearchInfo& r);
Json encode(const CalendarSearchInfo& r);
Json encode(const ChatReply& r);
Json encode(const NotchGeometry& r);

}  // namespace velmora::desktop::notch
