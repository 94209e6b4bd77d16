// The records between the two windows and this program: presence rules, closed records,
// counts, and the order and null rule of their output.
#include <gtest/gtest.h>

#include <string>

#include "notch/wire_records.hpp"

namespace velmora::desktop::notch {
namespace {

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a null value. `ASSERT_TRUE` cannot be used here, since it returns without a value and this
// function must return one.
Json parse(const std::string& text) {
  auto j = parseStrict(text);
  EXPECT_TRUE(j) << text << ": " << (j ? "" : j.error());
  return j ? *j : Json();
}

// Holds only the required members; the output test relies on the other five being absent and
// written as null.
const std::string kItem = R"({"id":"i1","kind":"mail","title":"T","detail":"D"})";
// The four flags a context cannot do without, and nothing else, so that defaults show in whatever
// is decoded from it.
const std::string kContext =
    R"({"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false})";

// One text for a decoder, whether it must be accepted, and for a refusal a part of the expected
// error.
struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
  // An empty part is found in every string, so a refused case that gives none checks only that
  // decoding fails.
  const char* errorPart = "";  // the error names what went wrong
};

// Works for every record type, because it uses only the result's success and its error, never the
// decoded value.
template <class Decode>
void runCases(Decode decode, std::initializer_list<DecodeCase> cases) {
  for (const auto& c : cases) {
    auto j = parseStrict(c.text);
    // Each text must pass the strict parser, so that a refusal further down is the decoder's own.
    // A failure here ends this function and skips its remaining cases, but the calling test goes
    // on.
    ASSERT_TRUE(j) << c.name;
    auto r = decode(*j);
    EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error());
    if (!r) {
      EXPECT_NE(r.error().find(c.errorPart), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

// Keys the record does not list are ignored, both at the top and inside an item, while a missing
// required key is refused. Counts are unsigned 32-bit integers: 4294967295 is the last one
// accepted, and 4294967296, -1, 1.5 and the text "1" are refused.
TEST(WireRecords, SnapshotPresenceRules) {
  runCases(decodeSnapshot, {
      {"minimal", R"({"items":[],"dueCount":0,"mailCount":0,"status":""})", true},
      {"aiContext null", R"({"items":[],"dueCount":0,"mailCount":0,"status":"","aiContext":null})", true},
      {"unlisted key ignored", R"({"items":[],"dueCount":0,"mailCount":0,"status":"","extra":[1]})", true},
      {"item with unlisted key", R"({"items":[{"id":"a","kind":"x","title":"","detail":"","more":1}],"dueCount":0,"mailCount":0,"status":""})", true},
      {"items missing", R"({"dueCount":0,"mailCount":0,"status":""})", false, "items"},
      {"status missing", R"({"items":[],"dueCount":0,"mailCount":0})", false, "status"},
      {"count -1", R"({"items":[],"dueCount":-1,"mailCount":0,"status":""})", false, "dueCount"},
      {"count 1.5", R"({"items":[],"dueCount":1.5,"mailCount":0,"status":""})", false, "dueCount"},
      {"count 2^32", R"({"items":[],"dueCount":4294967296,"mailCount":0,"status":""})", false, "dueCount"},
      {"count 2^32-1", R"({"items":[],"dueCount":4294967295,"mailCount":0,"status":""})", true},
      {"count as text", R"({"items":[],"dueCount":"1","mailCount":0,"status":""})", false, "dueCount"},
      {"item without detail", R"({"items":[{"id":"a","kind":"x","title":""}],"dueCount":0,"mailCount":0,"status":""})", false, "detail"},
      {"bad aiContext", R"({"items":[],"dueCount":0,"mailCount":0,"status":"","aiContext":{"searchMail":true}})", false, "aiContext"},
      {"not an object", R"([1,2])", false, ""},
  });
}

// Unlike a snapshot, this record refuses any key it does not list. A member that defaults to false
// may be left out but may not be null, as `calendarSearchEnabled` shows, whereas a null `enabled`
// counts as absent.
TEST(WireRecords, AIContextIsClosedAndHasDefaults) {
  runCases(decodeAIContext, {
      {"required only", kContext, true},
      {"extra key", R"({"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false,"x":1})", false, "unknown field `x`, expected one of `enabled`"},
      {"searchMail missing", R"({"mailboxSearchEnabled":true,"includeTasks":false,"includeCalendar":false})", false, "searchMail"},
      {"default-false member null", R"({"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false,"calendarSearchEnabled":null})", false, "calendarSearchEnabled"},
      {"enabled null is absent", R"({"enabled":null,"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false})", true},
  });
  // The text names neither of the first two flags, so the false values come from the defaults;
  // `enabled` has no default and stays unset.
  auto c = decodeAIContext(parse(kContext)).value();
  EXPECT_FALSE(c.calendarSearchEnabled);
  EXPECT_FALSE(c.includeSelectedEmail);
  EXPECT_FALSE(c.enabled.has_value());
}

TEST(WireRecords, ChatRecords) {
  // The reply itself tolerates extra keys, but the `mailSearch` record inside it is closed: `x`
  // passes at the top while `y` makes the whole reply fail.
  runCases(decodeChatReply, {
      {"complete", R"({"id":"r","text":"hi","error":""})", true},
      {"error missing", R"({"id":"r","text":"filled"})", false, "error"},
      {"extra key ignored", R"({"id":"r","text":"","error":"","x":1})", true},
      {"mail search with extra key", R"({"id":"r","text":"","error":"","mailSearch":{"indexedThreads":1,"matchedThreads":1,"includedThreads":1,"truncated":false,"y":1}})", false, "mailSearch"},
      {"calendar search lacking end", R"({"id":"r","text":"","error":"","calendarSearch":{"loadedEvents":1,"sharedEvents":1,"truncated":false,"partial":false,"calendarCount":1,"start":"a"}})", false, "end"},
  });
  // A null thread id is the same as none, but the time zone is required and has no default.
  runCases(decodeChatRequest, {
      {"complete", R"({"id":"q","prompt":"p","searchMail":true,"includeTasks":true,"includeCalendar":false,"timeZone":"Europe/Paris"})", true},
      {"timeZone missing", R"({"id":"q","prompt":"p","searchMail":true,"includeTasks":true,"includeCalendar":false})", false, "timeZone"},
      {"selectedThreadId null", R"({"id":"q","prompt":"p","searchMail":true,"includeTasks":true,"includeCalendar":false,"timeZone":"UTC","selectedThreadId":null})", true},
  });
  // Closed like the AI context: `prompt` belongs to a chat request and is refused by name here.
  runCases(decodeContextChoices, {
      {"complete", R"({"searchMail":false,"includeTasks":true,"includeCalendar":false})", true},
      {"extra key", R"({"searchMail":false,"includeTasks":true,"includeCalendar":false,"prompt":"x"})", false, "unknown field `prompt`"},
  });
  // `filters` and `replyHeuristic` may be left out and then read as an empty list and false.
  auto info = decodeMailSearchInfo(parse(R"({"indexedThreads":3,"matchedThreads":2,"includedThreads":1,"truncated":true})")).value();
  EXPECT_TRUE(info.filters.empty());
  EXPECT_FALSE(info.replyHeuristic);
}

// Refused while parsing, before any decoder runs, and at any depth shown here: the second text
// repeats `id` inside an array element. Many JSON parsers would silently keep just one of the two
// values.
TEST(WireRecords, KeyGivenTwiceIsRefused) {
  EXPECT_FALSE(parseStrict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parseStrict(R"({"items":[{"id":"x","id":"y"}]})"));
  EXPECT_TRUE(parseStrict(R"({"a":{"a":1},"b":{"a":2}})")) << "equal keys in different objects are fine";
}

TEST(WireRecords, OutputOrderAndNullRule) {
  // The input gives its keys in reverse order, so the order expected below can come only from
  // `encode`. The item's five optional members were not given and must be written as null instead
  // of being left out.
  auto snapshot = decodeSnapshot(parse(R"({"status":"s","mailCount":2,"dueCount":1,"items":[)" + kItem + R"(]})")).value();
  EXPECT_EQ(encode(snapshot).dump(),
            R"({"items":[{"id":"i1","kind":"mail","title":"T","detail":"D","threadId":null,"accountId":null,"urgent":null,"startTime":null,"endTime":null}],"dueCount":1,"mailCount":2,"status":"s","aiContext":null})");

  // A null `urgent` reads as unset and is written as null again, not as false.
  auto urgentNull = decodeNotchItem(parse(R"({"id":"i","kind":"task","title":"","detail":"","urgent":null})")).value();
  EXPECT_TRUE(encode(urgentNull)["urgent"].is_null());

  // `enabled` is the exception to the null rule: when unset, its key is left out altogether.
  auto noEnabled = decodeAIContext(parse(kContext)).value();
  EXPECT_FALSE(encode(noEnabled).contains("enabled"));
  auto enabledFalse = decodeAIContext(parse(R"({"enabled":false,"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false})")).value();
  // With a start position of 0, `rfind` can match only at the very beginning, so this checks that
  // the text starts with `enabled` and that false is written rather than dropped.
  EXPECT_EQ(encode(enabledFalse).dump().rfind(R"({"enabled":false,"mailboxSearchEnabled":true)", 0), 0u);

  // The measures are floating-point numbers, so whole values such as 360 are written with a
  // fraction, as 360.0.
  EXPECT_EQ(encode(NotchGeometry{360, 38.5, 28, 0}).dump(), R"({"width":360.0,"height":38.5,"handleHeight":28.0,"cameraWidth":0.0})");
}

TEST(WireRecords, DecodeEncodeRoundTrip) {
  // Sets every member, in the encoder's key order and without spaces, because the output is
  // compared with this text character by character.
  const std::string reply =
      R"({"id":"r","text":"t","error":"","mailSearch":{"indexedThreads":3,"matchedThreads":2,"includedThreads":1,"truncated":false,"filters":["unread","x"],"replyHeuristic":true},"calendarSearch":{"loadedEvents":4,"sharedEvents":2,"truncated":false,"partial":true,"calendarCount":1,"start":"a","end":"b"}})";
  EXPECT_EQ(encode(decodeChatReply(parse(reply)).value()).dump(), reply);
}

// Every record with every member set, and as sparse as it may be: the record writes exactly this
// text, and the text reads back as exactly this record.
template <class T>
struct Written {
  T record;
  std::string text;
};

// `T` is deduced from the decoder alone, which is what lets the cases be written as plain braces.
template <class T>
void writesAndReads(Outcome<T> (*decode)(const Json&), std::initializer_list<Written<T>> cases) {
  for (const auto& c : cases) {
    // Both directions are checked against the literal text. If `encode` and the decoder mixed up
    // the same two keys, a mere round trip would still succeed, but this comparison would fail.
    EXPECT_EQ(encode(c.record).dump(), c.text);
    auto read = decode(parse(c.text));
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_TRUE(*read == c.record) << c.text << " read as " << encode(*read).dump();
  }
}

TEST(WireRecords, EveryRecordWritesAndReadsEachMemberUnderItsOwnKey) {
  // Shared by the context cases and the full snapshot below. The text members hold different
  // letters, so that two swapped keys would show.
  const AIContext everyContext{.enabled = true,
                               .mailboxSearchEnabled = true,
                               .calendarSearchEnabled = true,
                               .calendarContextLabel = "c",
                               .searchMail = true,
                               .includeSelectedEmail = true,
                               .selectedThreadId = "t",
                               .selectedEmailTitle = "s",
                               .includeTasks = true,
                               .includeCalendar = true};
  // The second item sets `urgent` to false, which must be written as false, while the unset
  // members beside it are written as null.
  writesAndReads(decodeNotchItem, {
      {{"i", "event", "T", "D", "t", "a", true, "s", "e"},
       R"({"id":"i","kind":"event","title":"T","detail":"D","threadId":"t","accountId":"a","urgent":true,"startTime":"s","endTime":"e"})"},
      {{"", "", "", "", {}, {}, false, {}, {}},
       R"({"id":"","kind":"","title":"","detail":"","threadId":null,"accountId":null,"urgent":false,"startTime":null,"endTime":null})"},
  });
  // The empty context has ten members but writes nine keys, because an unset `enabled` leaves no
  // key.
  writesAndReads(decodeAIContext, {
      {everyContext,
       R"({"enabled":true,"mailboxSearchEnabled":true,"calendarSearchEnabled":true,"calendarContextLabel":"c","searchMail":true,"includeSelectedEmail":true,"selectedThreadId":"t","selectedEmailTitle":"s","includeTasks":true,"includeCalendar":true})"},
      {{},
       R"({"mailboxSearchEnabled":false,"calendarSearchEnabled":false,"calendarContextLabel":null,"searchMail":false,"includeSelectedEmail":false,"selectedThreadId":null,"selectedEmailTitle":null,"includeTasks":false,"includeCalendar":false})"},
  });
  // The two items must keep their order, and one leaves `urgent` unset while the other sets it.
  // The due count is the largest unsigned 32-bit value, which would come out wrong if it passed
  // through a signed 32-bit integer.
  writesAndReads(decodeSnapshot, {
      {{{{"a", "mail", "", "", {}, {}, {}, {}, {}}, {"b", "task", "", "", {}, {}, true, {}, {}}}, 4294967295, 7, "s", everyContext},
       R"({"items":[{"id":"a","kind":"mail","title":"","detail":"","threadId":null,"accountId":null,"urgent":null,"startTime":null,"endTime":null},{"id":"b","kind":"task","title":"","detail":"","threadId":null,"accountId":null,"urgent":true,"startTime":null,"endTime":null}],"dueCount":4294967295,"mailCount":7,"status":"s","aiContext":{"enabled":true,"mailboxSearchEnabled":true,"calendarSearchEnabled":true,"calendarContextLabel":"c","searchMail":true,"includeSelectedEmail":true,"selectedThreadId":"t","selectedEmailTitle":"s","includeTasks":true,"includeCalendar":true}})"},
      {{}, R"({"items":[],"dueCount":0,"mailCount":0,"status":"","aiContext":null})"},
  });
  // The second case below sets only `includeCalendar`, so that flag cannot be confused with the
  // other three, which are false there.
  const ContextChoices everyChoice{true, true, "t", true, true};
  writesAndReads(decodeContextChoices, {
      {everyChoice,
       R"({"searchMail":true,"includeSelectedEmail":true,"selectedThreadId":"t","includeTasks":true,"includeCalendar":true})"},
      {{false, false, std::nullopt, false, true},
       R"({"searchMail":false,"includeSelectedEmail":false,"selectedThreadId":null,"includeTasks":false,"includeCalendar":true})"},
  });
  // The empty request still writes every key: text members as empty strings, and only the optional
  // thread id as null.
  writesAndReads(decodeChatRequest, {
      {{"q", "p", true, true, "t", true, true, "Europe/Paris"},
       R"({"id":"q","prompt":"p","searchMail":true,"includeSelectedEmail":true,"selectedThreadId":"t","includeTasks":true,"includeCalendar":true,"timeZone":"Europe/Paris"})"},
      {{},
       R"({"id":"","prompt":"","searchMail":false,"includeSelectedEmail":false,"selectedThreadId":null,"includeTasks":false,"includeCalendar":false,"timeZone":""})"},
  });
  // The counts 3, 2 and 1 differ, so a swapped pair would show. An empty filter list is written as
  // `[]`, not as null.
  writesAndReads(decodeMailSearchInfo, {
      {{3, 2, 1, true, {"unread", "from"}, true},
       R"({"indexedThreads":3,"matchedThreads":2,"includedThreads":1,"truncated":true,"filters":["unread","from"],"replyHeuristic":true})"},
      {{},
       R"({"indexedThreads":0,"matchedThreads":0,"includedThreads":0,"truncated":false,"filters":[],"replyHeuristic":false})"},
  });
  // `truncated` and `partial` are true and false in the first case and the reverse in the second,
  // which tells the two flags apart.
  writesAndReads(decodeCalendarSearchInfo, {
      {{4, 2, true, false, 1, "a", "b"},
       R"({"loadedEvents":4,"sharedEvents":2,"truncated":true,"partial":false,"calendarCount":1,"start":"a","end":"b"})"},
      {{0, 0, false, true, 0, "", ""},
       R"({"loadedEvents":0,"sharedEvents":0,"truncated":false,"partial":true,"calendarCount":0,"start":"","end":""})"},
  });
  // The nested records are mostly zero, yet they must be written in full because they are present;
  // only an absent one becomes null, as in the second case.
  writesAndReads(decodeChatReply, {
      {{"r", "t", "e", MailSearchInfo{0, 0, 1, false, {}, false}, CalendarSearchInfo{0, 0, false, false, 2, "", "b"}},
       R"({"id":"r","text":"t","error":"e","mailSearch":{"indexedThreads":0,"matchedThreads":0,"includedThreads":1,"truncated":false,"filters":[],"replyHeuristic":false},"calendarSearch":{"loadedEvents":0,"sharedEvents":0,"truncated":false,"partial":false,"calendarCount":2,"start":"","end":"b"}})"},
      {{"r", "", "", {}, {}}, R"({"id":"r","text":"","error":"","mailSearch":null,"calendarSearch":null})"},
  });
}

// A malformed record is refused with a sentence that leads from the outer key to the fault.
TEST(WireRecords, MalformedRecordsAreRefusedByPath) {
  // Here `error` is the complete message, not a part of it as in `DecodeCase`.
  struct Case {
    const char* text;
    const char* error;
  };
  // Each step into the record adds a key or a zero-based index before the fault: a number in the
  // first item's detail gives `items: [0]: detail:` and then the reason. An integer outside the
  // range, such as -2 or 4294967296, is called an invalid value, while 0.5 is called an invalid
  // type.
  const Case snapshots[] = {
      {R"({"items":[{"id":"a","kind":"x","title":"","detail":5}],"dueCount":0,"mailCount":0,"status":""})",
       "items: [0]: detail: invalid type: integer, expected a string"},
      {R"({"items":[{"id":"a","kind":"x","title":""}],"dueCount":0,"mailCount":0,"status":""})",
       "items: [0]: missing field `detail`"},
      {R"({"items":{},"dueCount":0,"mailCount":0,"status":""})", "items: invalid type: object, expected a sequence"},
      {R"({"items":[],"dueCount":-2,"mailCount":0,"status":""})", "dueCount: invalid value: integer -2, expected u32"},
      {R"({"items":[],"dueCount":4294967296,"mailCount":0,"status":""})",
       "dueCount: invalid value: integer 4294967296, expected u32"},
      {R"({"items":[],"dueCount":0.5,"mailCount":0,"status":""})",
       "dueCount: invalid type: floating point number, expected u32"},
      {R"({"items":[],"dueCount":0,"mailCount":0,"status":null})", "status: invalid type: null, expected a string"},
      {R"({"items":[],"dueCount":0,"mailCount":0,"status":"","aiContext":{"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false,"includeSelectedEmail":null}})",
       "aiContext: includeSelectedEmail: invalid type: null, expected a boolean"},
      {R"({"items":[],"dueCount":0,"mailCount":0,"status":"","aiContext":{"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false,"other":1}})",
       "aiContext: unknown field `other`, expected one of `enabled`, `mailboxSearchEnabled`, `calendarSearchEnabled`, "
       "`calendarContextLabel`, `searchMail`, `includeSelectedEmail`, `selectedThreadId`, `selectedEmailTitle`, "
       "`includeTasks`, `includeCalendar`"},
      {R"("snapshot")", "invalid type: string, expected a map"},
  };
  for (const auto& c : snapshots) {
    auto r = decodeSnapshot(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The first filter is valid and the second is the number 2, so the path must end in index `[1]`,
  // two levels below the reply.
  auto reply = decodeChatReply(parse(
      R"({"id":"r","text":"","error":"","mailSearch":{"indexedThreads":1,"matchedThreads":1,"includedThreads":1,"truncated":false,"filters":["a",2]}})"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "mailSearch: filters: [1]: invalid type: integer, expected a string");
}

}  // namespace
}  // namespace velmora::desktop::notch
