/*
 * Reads and writes the records that pass between the pages as JSON, key by key. A decode function
 * makes a fresh record, lets a Reader fill it, and ends with result(), which gives either the
 * record or the first error. The Reader picks a decodeValue overload by the member's type; the
 * overloads for records and lists lead back into the decode functions, so an error gains a key or
 * an index at each level. Where a record is closed, its key list, its reads and its encoder have
 * to agree on the names.
 */
#include "notch/wire_records.hpp"

#include <initializer_list>
#include <limits>

namespace velmora::desktop::notch {

namespace {

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "floating point number";
    default:
      // The signed read is made only when the number is not stored unsigned, because a value
      // beyond int64_t would wrap to a negative one and be named wrongly.
      return v.is_number_unsigned() || v.get<std::int64_t>() >= 0 ? "integer" : "negative integer";
  }
}

// Gives for instance "invalid type: null, expected a string"; the Reader puts the key in front.
std::string invalidType(const Json& v, const char* expected) {
  return "invalid type: " + typeName(v) + ", expected " + expected;
}

// Each value decoder answers an error text, empty on success.
std::string decodeValue(const Json& v, std::string& out) {
  if (!v.is_string()) return invalidType(v, "a string");
  out = v.get<std::string>();
  return {};
}

std::string decodeValue(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalidType(v, "a boolean");
  out = v.get<bool>();
  return {};
}

std::string decodeValue(const Json& v, std::uint32_t& out) {
  // Covers both ways the library stores an integer: parsed non-negative numbers are unsigned,
  // those built from a signed int are not.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    // The bound is tested on the 64-bit value, since casting 4294967296 would give 0 without any
    // sign of it.
    if (n > std::numeric_limits<std::uint32_t>::max())
      return "invalid value: integer " + std::to_string(n) + ", expected u32";
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  // Only negative integers are left here, so -1 is reported as a bad value, while 1.5 or "1" falls
  // through to the type error.
  if (v.is_number_integer())
    return "invalid value: integer " + std::to_string(v.get<std::int64_t>()) + ", expected u32";
  return invalidType(v, "u32");
}

// Bridges two error styles: the decode functions answer an Outcome, the decodeValue overloads a
// plain text to which a key or index can be added. `out` is written only on success.
template <class T, class Decode>
std::string decodeRecord(const Json& v, T& out, Decode decode) {
  auto r = decode(v);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// These overloads let a record be read through the same Reader calls as a string or a number. They
// must stay above the templates below, because argument-dependent lookup does not find names in
// this unnamed namespace.
std::string decodeValue(const Json& v, NotchItem& out) { return decodeRecord(v, out, decodeNotchItem); }
std::string decodeValue(const Json& v, AIContext& out) { return decodeRecord(v, out, decodeAIContext); }
std::string decodeValue(const Json& v, MailSearchInfo& out) { return decodeRecord(v, out, decodeMailSearchInfo); }
std::string decodeValue(const Json& v, CalendarSearchInfo& out) {
  return decodeRecord(v, out, decodeCalendarSearchInfo);
}

// Reads a list in order and stops at the first bad element. If the second of a snapshot's items
// lacks only `kind`, the text "missing field `kind`" gets "[1]: " in front here and "items: " in
// the Reader.
template <class T>
std::string decodeValue(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return invalidType(v, "a sequence");
  // Drops any default elements, so a given list replaces them instead of being added to them.
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    T element{};
    if (auto e = decodeValue(v[i], element); !e.empty()) return "[" + std::to_string(i) + "]: " + e;
    out.push_back(std::move(element));
  }
  return {};
}

// Reads one object's members by the record's presence rules, keeping the first failure.
class Reader {
 public:
  // Checks the outer shape before any member is read, so in a closed record an unknown key is
  // reported ahead of a missing one. `v` is held by reference and must outlive the Reader; `keys`
  // is used only in here, and open records pass it empty.
  Reader(const Json& v, std::initializer_list<const char*> keys, bool closed) : v_(v) {
    if (!v.is_object()) {
      error_ = invalidType(v, "a map");
      return;
    }
    if (!closed) return;
    for (auto& [key, _] : v.items()) {
      bool listed = false;
      for (const char* k : keys) listed = listed || key == k;
      if (listed) continue;
      // With `a` and `b` listed, a key `c` gives "unknown field `c`, expected one of `a`, `b`".
      std::string expected;
      for (const char* k : keys) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
      error_ = "unknown field `" + key + "`, expected one of " + expected;
      return;
    }
  }

  // Once an error is set, this and the other read calls do nothing, so the order of the calls in a
  // decode function decides which fault is reported.
  template <class T>
  void required(const char* key, T& out) {
    if (!error_.empty()) return;
    auto it = v_.find(key);
    if (it == v_.end()) {
      error_ = std::string("missing field `") + key + "`";
      return;
    }
    note(key, decodeValue(*it, out));
  }

  // Missing and null both leave `out` empty. A value goes through a local first, so `out` is set
  // only when it decoded without an error.
  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    if (!error_.empty()) return;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) {
      out.reset();
      return;
    }
    T value{};
    note(key, decodeValue(*it, value));
    if (error_.empty()) out = std::move(value);
  }

  // A missing key keeps the default; null is a wrong type like any other.
  template <class T>
  void withDefault(const char* key, T& out) {
    if (!error_.empty()) return;
    auto it = v_.find(key);
    if (it != v_.end()) note(key, decodeValue(*it, out));
  }

  // Hands the record over only if no read failed, so a half-filled one never reaches the caller.
  template <class T>
  Outcome<T> result(T record) {
    if (!error_.empty()) return refuse(error_);
    return record;
  }

 private:
  // The callers return early when an error is set, so this cannot overwrite an earlier one. An
  // empty text means success and changes nothing.
  void note(const char* key, std::string e) {
    if (!e.empty()) error_ = std::string(key) + ": " + e;
  }
  const Json& v_;
  std::string error_;
};

// Only for values the JSON library converts by itself; an optional record needs encode(), as in
// the Snapshot and ChatReply encoders.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Watches the parser's events to find repeated keys, which can no longer be seen in the finished
// value. {"a":1,"a":2} is refused with "duplicate field `a`", while {"a":{"a":1}} passes because
// the inner object has its own set.
Outcome<Json> parseStrict(std::string_view text) {
  // One set of seen keys per open object.
  std::vector<std::vector<std::string>> seen;
  std::string duplicate;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // A key event comes only inside an open object, so there is a set to take.
        auto& keys = seen.back();
        for (auto& k : keys)
          if (k == key && duplicate.empty()) duplicate = key;
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    // Returning false would drop the value from the result.
    return true;
  };
  Json v = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  // Tested ahead of the duplicate, as a text can repeat a key and then break off.
  if (v.is_discarded()) return refuse("malformed JSON");
  if (!duplicate.empty()) return refuse("duplicate field `" + duplicate + "`");
  return v;
}

Outcome<NotchItem> decodeNotchItem(const Json& v) {
  NotchItem r;
  Reader in(v, {}, false);
  in.required("id", r.id);
  in.required("kind", r.kind);
  in.required("title", r.title);
  in.required("detail", r.detail);
  in.optional("threadId", r.threadId);
  in.optional("accountId", r.accountId);
  in.optional("urgent", r.urgent);
  in.optional("startTime", r.startTime);
  in.optional("endTime", r.endTime);
  return in.result(std::move(r));
}

// A closed record. A key added to the reads but not to this list would be refused as unknown; one
// added only to the list would be accepted and then ignored.
Outcome<AIContext> decodeAIContext(const Json& v) {
  AIContext r;
  Reader in(v,
            {"enabled", "mailboxSearchEnabled", "calendarSearchEnabled", "calendarContextLabel", "searchMail",
             "includeSelectedEmail", "selectedThreadId", "selectedEmailTitle", "includeTasks", "includeCalendar"},
            true);
  in.optional("enabled", r.enabled);
  in.required("mailboxSearchEnabled", r.mailboxSearchEnabled);
  in.withDefault("calendarSearchEnabled", r.calendarSearchEnabled);
  in.optional("calendarContextLabel", r.calendarContextLabel);
  in.required("searchMail", r.searchMail);
  in.withDefault("includeSelectedEmail", r.includeSelectedEmail);
  in.optional("selectedThreadId", r.selectedThreadId);
  in.optional("selectedEmailTitle", r.selectedEmailTitle);
  in.required("includeTasks", r.includeTasks);
  in.required("includeCalendar", r.includeCalendar);
  return in.result(std::move(r));
}

Outcome<Snapshot> decodeSnapshot(const Json& v) {
  Snapshot r;
  Reader in(v, {}, false);
  in.required("items", r.items);
  in.required("dueCount", r.dueCount);
  in.required("mailCount", r.mailCount);
  in.required("status", r.status);
  // The snapshot is open but its context is closed, so one unknown key inside `aiContext` fails
  // the whole snapshot.
  in.optional("aiContext", r.aiContext);
  return in.result(std::move(r));
}

Outcome<ContextChoices> decodeContextChoices(const Json& v) {
  ContextChoices r;
  Reader in(v, {"searchMail", "includeSelectedEmail", "selectedThreadId", "includeTasks", "includeCalendar"}, true);
  in.required("searchMail", r.searchMail);
  in.withDefault("includeSelectedEmail", r.includeSelectedEmail);
  in.optional("selectedThreadId", r.selectedThreadId);
  in.required("includeTasks", r.includeTasks);
  in.required("includeCalendar", r.includeCalendar);
  return in.result(std::move(r));
}

// Carries the same choices as ContextChoices, but as an open record, so unknown keys are ignored
// here and refused there.
Outcome<ChatRequest> decodeChatRequest(const Json& v) {
  ChatRequest r;
  Reader in(v, {}, false);
  in.required("id", r.id);
  in.required("prompt", r.prompt);
  in.required("searchMail", r.searchMail);
  in.withDefault("includeSelectedEmail", r.includeSelectedEmail);
  in.optional("selectedThreadId", r.selectedThreadId);
  in.required("includeTasks", r.includeTasks);
  in.required("includeCalendar", r.includeCalendar);
  in.required("timeZone", r.timeZone);
  return in.result(std::move(r));
}

Outcome<MailSearchInfo> decodeMailSearchInfo(const Json& v) {
  MailSearchInfo r;
  Reader in(v, {"indexedThreads", "matchedThreads", "includedThreads", "truncated", "filters", "replyHeuristic"}, true);
  in.required("indexedThreads", r.indexedThreads);
  in.required("matchedThreads", r.matchedThreads);
  in.required("includedThreads", r.includedThreads);
  in.required("truncated", r.truncated);
  // This and the next key may be missing, so a sender that leaves them out is still understood.
  in.withDefault("filters", r.filters);
  in.withDefault("replyHeuristic", r.replyHeuristic);
  return in.result(std::move(r));
}

Outcome<CalendarSearchInfo> decodeCalendarSearchInfo(const Json& v) {
  CalendarSearchInfo r;
  Reader in(v, {"loadedEvents", "sharedEvents", "truncated", "partial", "calendarCount", "start", "end"}, true);
  in.required("loadedEvents", r.loadedEvents);
  in.required("sharedEvents", r.sharedEvents);
  in.required("truncated", r.truncated);
  in.required("partial", r.partial);
  in.required("calendarCount", r.calendarCount);
  in.required("start", r.start);
  in.required("end", r.end);
  return in.result(std::move(r));
}

Outcome<ChatReply> decodeChatReply(const Json& v) {
  ChatReply r;
  Reader in(v, {}, false);
  in.required("id", r.id);
  in.required("text", r.text);
  in.required("error", r.error);
  // Both search records are closed, so an unknown key in either one refuses the whole reply.
  in.optional("mailSearch", r.mailSearch);
  in.optional("calendarSearch", r.calendarSearch);
  return in.result(std::move(r));
}

// Keys come out in the order they are assigned, since Json is ordered. Absent optionals are
// written as null, which the decoder reads back as absent.
Json encode(const NotchItem& r) {
  Json j;
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["title"] = r.title;
  j["detail"] = r.detail;
  j["threadId"] = orNull(r.threadId);
  j["accountId"] = orNull(r.accountId);
  j["urgent"] = orNull(r.urgent);
  j["startTime"] = orNull(r.startTime);
  j["endTime"] = orNull(r.endTime);
  return j;
}

Json encode(const AIContext& r) {
  Json j = Json::object();
  // The one optional here that is left out when absent instead of written as null; the decoder
  // treats both the same way.
  if (r.enabled) j["enabled"] = *r.enabled;
  j["mailboxSearchEnabled"] = r.mailboxSearchEnabled;
  j["calendarSearchEnabled"] = r.calendarSearchEnabled;
  j["calendarContextLabel"] = orNull(r.calendarContextLabel);
  j["searchMail"] = r.searchMail;
  j["includeSelectedEmail"] = r.includeSelectedEmail;
  j["selectedThreadId"] = orNull(r.selectedThreadId);
  j["selectedEmailTitle"] = orNull(r.selectedEmailTitle);
  j["includeTasks"] = r.includeTasks;
  j["includeCalendar"] = r.includeCalendar;
  return j;
}

Json encode(const Snapshot& r) {
  Json j;
  // Starts as an array so that a snapshot without items gives [], because the decoder refuses null
  // for a list.
  Json items = Json::array();
  for (auto& item : r.items) items.push_back(encode(item));
  j["items"] = std::move(items);
  j["dueCount"] = r.dueCount;
  j["mailCount"] = r.mailCount;
  j["status"] = r.status;
  j["aiContext"] = r.aiContext ? encode(*r.aiContext) : Json(nullptr);
  return j;
}

// Writes exactly the keys the closed decoder accepts, so a key added here must go into its list as
// well.
Json encode(const ContextChoices& r) {
  Json j;
  j["searchMail"] = r.searchMail;
  j["includeSelectedEmail"] = r.includeSelectedEmail;
  j["selectedThreadId"] = orNull(r.selectedThreadId);
  j["includeTasks"] = r.includeTasks;
  j["includeCalendar"] = r.includeCalendar;
  return j;
}

Json encode(const ChatRequest& r) {
  Json j;
  j["id"] = r.id;
  j["prompt"] = r.prompt;
  j["searchMail"] = r.searchMail;
  j["includeSelectedEmail"] = r.includeSelectedEmail;
  j["selectedThreadId"] = orNull(r.selectedThreadId);
  j["includeTasks"] = r.includeTasks;
  j["includeCalendar"] = r.includeCalendar;
  j["timeZone"] = r.timeZone;
  return j;
}

Json encode(const MailSearchInfo& r) {
  Json j;
  j["indexedThreads"] = r.indexedThreads;
  j["matchedThreads"] = r.matchedThreads;
  j["includedThreads"] = r.includedThreads;
  j["truncated"] = r.truncated;
  j["filters"] = r.filters;
  j["replyHeuristic"] = r.replyHeuristic;
  return j;
}

// Tied to its closed decoder in the same way: a key written here but not listed there would be
// refused on reading.
Json encode(const CalendarSearchInfo& r) {
  Json j;
  j["loadedEvents"] = r.loadedEvents;
  j["sharedEvents"] = r.sharedEvents;
  j["truncated"] = r.truncated;
  j["partial"] = r.partial;
  j["calendarCount"] = r.calendarCount;
  j["start"] = r.start;
  j["end"] = r.end;
  return j;
}

Json encode(const ChatReply& r) {
  Json j;
  j["id"] = r.id;
  j["text"] = r.text;
  j["error"] = r.error;
  j["mailSearch"] = r.mailSearch ? encode(*r.mailSearch) : Json(nullptr);
  j["calendarSearch"] = r.calendarSearch ? encode(*r.calendarSearch) : Json(nullptr);
  return j;
}

// Only written out: it has no decode counterpart above.
Json encode(const NotchGeometry& r) {
  Json j;
  j["width"] = r.width;
  j["height"] = r.height;
  j["handleHeight"] = r.handleHeight;
  j["cameraWidth"] = r.cameraWidth;
  return j;
}

}  // namespace velmora::desktop::notch
