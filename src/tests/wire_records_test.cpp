// The records between the two windows and this program: presence rules, closed records,
// counts, and the order and null rule of their output.
#include <gtest/gtest.h>

#include <string>

#include "notch/wire_records.hpp"

namespace velmora::desktop::notch {
namespace {

Json parse(const std::string& text) {
  auto j = parseStrict(text);
  EXPECT_TRUE(j) << text << ": " << (j ? "" : j.error());
  return j ? *j : Json();
}

const std::string kItem = R"({"id":"i1","kind":"mail","title":"T","detail":"D"})";
const std::string kContext =
    R"({"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false})";

struct DecodeCase {
  const char* name;
  std::string text;
  bool ok;
  const char* errorPart = "";  // the error names what went wrong
};

template <class Decode>
void runCases(Decode decode, std::initializer_list<DecodeCase> cases) {
  for (const auto& c : cases) {
    auto j = parseStrict(c.text);
    ASSERT_TRUE(j) << c.name;
    auto r = decode(*j);
    EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error());
    if (!r) {
      EXPECT_NE(r.error().find(c.errorPart), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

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

TEST(WireRecords, AIContextIsClosedAndHasDefaults) {
  runCases(decodeAIContext, {
      {"required only", kContext, true},
      {"extra key", R"({"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false,"x":1})", false, "unknown field `x`, expected one of `enabled`"},
      {"searchMail missing", R"({"mailboxSearchEnabled":true,"includeTasks":false,"includeCalendar":false})", false, "searchMail"},
      {"default-false member null", R"({"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false,"calendarSearchEnabled":null})", false, "calendarSearchEnabled"},
      {"enabled null is absent", R"({"enabled":null,"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false})", true},
  });
  auto c = decodeAIContext(parse(kContext)).value();
  EXPECT_FALSE(c.calendarSearchEnabled);
  EXPECT_FALSE(c.includeSelectedEmail);
  EXPECT_FALSE(c.enabled.has_value());
}

TEST(WireRecords, ChatRecords) {
  runCases(decodeChatReply, {
      {"complete", R"({"id":"r","text":"hi","error":""})", true},
      {"error missing", R"({"id":"r","text":"filled"})", false, "error"},
      {"extra key ignored", R"({"id":"r","text":"","error":"","x":1})", true},
      {"mail search with extra key", R"({"id":"r","text":"","error":"","mailSearch":{"indexedThreads":1,"matchedThreads":1,"includedThreads":1,"truncated":false,"y":1}})", false, "mailSearch"},
      {"calendar search lacking end", R"({"id":"r","text":"","error":"","calendarSearch":{"loadedEvents":1,"sharedEvents":1,"truncated":false,"partial":false,"calendarCount":1,"start":"a"}})", false, "end"},
  });
  runCases(decodeChatRequest, {
      {"complete", R"({"id":"q","prompt":"p","searchMail":true,"includeTasks":true,"includeCalendar":false,"timeZone":"Europe/Paris"})", true},
      {"timeZone missing", R"({"id":"q","prompt":"p","searchMail":true,"includeTasks":true,"includeCalendar":false})", false, "timeZone"},
      {"selectedThreadId null", R"({"id":"q","prompt":"p","searchMail":true,"includeTasks":true,"includeCalendar":false,"timeZone":"UTC","selectedThreadId":null})", true},
  });
  runCases(decodeContextChoices, {
      {"complete", R"({"searchMail":false,"includeTasks":true,"includeCalendar":false})", true},
      {"extra key", R"({"searchMail":false,"includeTasks":true,"includeCalendar":false,"prompt":"x"})", false, "unknown field `prompt`"},
  });
  auto info = decodeMailSearchInfo(parse(R"({"indexedThreads":3,"matchedThreads":2,"includedThreads":1,"truncated":true})")).value();
  EXPECT_TRUE(info.filters.empty());
  EXPECT_FALSE(info.replyHeuristic);
}

TEST(WireRecords, KeyGivenTwiceIsRefused) {
  EXPECT_FALSE(parseStrict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parseStrict(R"({"items":[{"id":"x","id":"y"}]})"));
  EXPECT_TRUE(parseStrict(R"({"a":{"a":1},"b":{"a":2}})")) << "equal keys in different objects are fine";
}

TEST(WireRecords, OutputOrderAndNullRule) {
  auto snapshot = decodeSnapshot(parse(R"({"status":"s","mailCount":2,"dueCount":1,"items":[)" + kItem + R"(]})")).value();
  EXPECT_EQ(encode(snapshot).dump(),
            R"({"items":[{"id":"i1","kind":"mail","title":"T","detail":"D","threadId":null,"accountId":null,"urgent":null,"startTime":null,"endTime":null}],"dueCount":1,"mailCount":2,"status":"s","aiContext":null})");

  auto urgentNull = decodeNotchItem(parse(R"({"id":"i","kind":"task","title":"","detail":"","urgent":null})")).value();
  EXPECT_TRUE(encode(urgentNull)["urgent"].is_null());

  auto noEnabled = decodeAIContext(parse(kContext)).value();
  EXPECT_FALSE(encode(noEnabled).contains("enabled"));
  auto enabledFalse = decodeAIContext(parse(R"({"enabled":false,"mailboxSearchEnabled":true,"searchMail":true,"includeTasks":false,"includeCalendar":false})")).value();
  EXPECT_EQ(encode(enabledFalse).dump().rfind(R"({"enabled":false,"mailboxSearchEnabled":true)", 0), 0u);

  EXPECT_EQ(encode(NotchGeometry{360, 38.5, 28, 0}).dump(), R"({"width":360.0,"height":38.5,"handleHeight":28.0,"cameraWidth":0.0})");
}

TEST(WireRecords, DecodeEncodeRoundTrip) {
  const std::string reply =
      R"({"id":"r","text":"t","error":"","mailSearch":{"indexedThreads":3,"matchedThreads":2,"includedThreads":1,"truncated":false,"filters":["unread","x"],"replyHeuristic":true},"calendarSearch":{"loadedEvents":4,"sharedEvents":2,"truncated":false,"partial":true,"calendarCount":1,"start":"a","end":"b"}})";
  EXPECT_EQ(encode(decodeChatReply(parse(reply)).value()).dump(), reply);
}

}  // namespace
}  // namespace velmora::desktop::notch
