/*
 * Feeds literal JSON texts to the strict decoder, its lenient variant and the repeated-member
 * check, and compares what comes back. Records take part through a describe method that names
 * their members; decode fills them through it, and the round trip also writes through it. Refusals
 * are checked by error kind as well as by failure. The cases fix the behaviour at the edges: name
 * matching, null, number ranges, trailing text, broken Unicode and extreme nesting.
 */
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/json/repeats.hpp"

namespace velmora::json {
namespace {

struct Inner {
  std::string kind;
  void describe(Fields& f) { f("kind", kind); }
};

// One member for each shape the decoder is tested on. No test body names them all, so an absent
// member simply keeps its initial value.
struct Flags {
  std::optional<bool> unread;
  std::optional<bool> starred;
  std::string to;
  std::int32_t limit = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  std::vector<std::string> ids;
  std::optional<Inner> inner;
  Raw payload;
  void describe(Fields& f) {
    f("unread", unread)("starred", starred)("to", to)("limit", limit)("small", small)("ratio", ratio)("ids", ids)(
        "inner", inner)("payload", payload);
  }
};

struct Outcome {
  const char* body;
  bool ok;
  const Sentinel* kind;  // when not ok
};

TEST(Decode, AcceptsWhatTheRecordDeclares) {
  Flags f;
  ASSERT_TRUE(decode(R"({"unread":true,"to":"acc/INBOX","limit":-5,"small":255,"ratio":2,"ids":["a","b"],)"
                     R"("inner":{"kind":"x"},"payload":{"k":[1,{"z":null}]}})",
                     f));
  EXPECT_EQ(f.unread, true);
  EXPECT_FALSE(f.starred.has_value());
  EXPECT_EQ(f.to, "acc/INBOX");
  EXPECT_EQ(f.limit, -5);
  // 255 is the largest value an unsigned byte holds; the refusal table below tries 256 and -1, one
  // step outside each end.
  EXPECT_EQ(f.small, 255);
  EXPECT_EQ(f.ratio, 2.0);
  EXPECT_EQ(f.ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(f.inner.has_value());
  EXPECT_EQ(f.inner->kind, "x");
  EXPECT_EQ(f.payload.text, R"({"k":[1,{"z":null}]})");
}

TEST(Decode, MemberNamesMatchExactlyOrElseRegardlessOfCase) {
  Flags f;
  ASSERT_TRUE(decode(R"({"UNREAD":false,"To":"x"})", f));
  EXPECT_EQ(f.unread, false);
  EXPECT_EQ(f.to, "x");

  // The two declared names differ only in case. "name" equals the second exactly and fills b,
  // while "NAME" equals neither and falls to the first that matches without regard to case, which
  // is a.
  struct TwoNames {
    std::string a, b;
    void describe(Fields& f) { f("Name", a)("name", b); }
  } t;
  ASSERT_TRUE(decode(R"({"name":"exact","NAME":"folded"})", t));
  EXPECT_EQ(t.b, "exact");   // exact match wins over an earlier case-folded one
  EXPECT_EQ(t.a, "folded");  // the folded name goes to the first declared match
}

TEST(Decode, NullLeavesTheRecordEmpty) {
  Flags f;
  ASSERT_TRUE(decode(" null \n", f));
  EXPECT_EQ(f.to, "");
  ASSERT_TRUE(decode(R"({"to":null,"unread":null,"ids":null,"inner":null})", f));
  EXPECT_FALSE(f.unread.has_value());
  EXPECT_FALSE(f.inner.has_value());
}

TEST(Decode, RefusesWhatDoesNotFit) {
  // Numbers are judged by form as well as by range: 1e2 is refused for an integer member although
  // it equals 100, 3000000000 exceeds the 32-bit limit of 2147483647, and 1e999 is beyond a
  // double. Text after a complete value has its own error kind, whereas whitespace around the
  // value is accepted.
  const Outcome cases[] = {
      {"", false, &kMalformed},
      {"   \n", false, &kMalformed},
      {"{", false, &kMalformed},
      {"{]", false, &kMalformed},
      {"[]", false, &kMalformed},
      {"\"text\"", false, &kMalformed},
      {"12", false, &kMalformed},
      {R"({"other":1})", false, &kMalformed},
      {R"({"to":5})", false, &kMalformed},
      {R"({"unread":"true"})", false, &kMalformed},
      {R"({"limit":1.5})", false, &kMalformed},
      {R"({"limit":1e2})", false, &kMalformed},
      {R"({"limit":3000000000})", false, &kMalformed},
      {R"({"small":256})", false, &kMalformed},
      {R"({"small":-1})", false, &kMalformed},
      {R"({"ratio":1e999})", false, &kMalformed},
      {R"({"ids":"a"})", false, &kMalformed},
      {R"({"ids":[1]})", false, &kMalformed},
      {R"({"inner":{"kind":"x","more":1}})", false, &kMalformed},
      {R"({"inner":[]})", false, &kMalformed},
      {R"({"to":"a",})", false, &kMalformed},
      {"{}{}", false, &kTrailingData},
      {"{} x", false, &kTrailingData},
      {"null null", false, &kTrailingData},
      {"{}\n \t\r\n", true, nullptr},
      {"\n{}", true, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh record for each body, so no case sees members filled by an earlier one.
    Flags f;
    auto s = decode(c.body, f);
    EXPECT_EQ(s.has_value(), c.ok) << c.body;
    if (!s && c.kind) {
      EXPECT_TRUE(s.error().is(*c.kind)) << c.body << " → " << s.error().text();
      // Each refusal must also answer to the general kind, so a caller can test for that alone.
      EXPECT_TRUE(s.error().is(kRequestInvalid)) << c.body;
    }
  }
}

TEST(Decode, OutsideRepliesPassOverUndeclaredMembersAtEveryDepth) {
  Flags f;
  // "kind" is declared by the inner record but not by the outer one, so the outer one is skipped
  // and the inner one read. The skipped etag holds escaped quotes, which must not be taken for the
  // end of its string.
  ASSERT_TRUE(decodeSkippingUnknown(
      R"({"kind":"list","to":"x","inner":{"kind":"y","etag":"\"3\"","deep":{"a":[1]}},"ids":["a"]})", f));
  EXPECT_EQ(f.to, "x");
  ASSERT_TRUE(f.inner.has_value());
  EXPECT_EQ(f.inner->kind, "y");
  EXPECT_EQ(f.ids, (std::vector<std::string>{"a"}));
  // Declared members still have to fit, and the strict reader is strict again afterwards.
  EXPECT_FALSE(decodeSkippingUnknown(R"({"other":1,"to":5})", f));
  EXPECT_FALSE(decodeSkippingUnknown(R"({"other":1} {})", f));
  EXPECT_FALSE(decode(R"({"other":1})", f));
}

TEST(Decode, InvalidUtf8InStringsBecomesReplacementCharacter) {
  Flags f;
  // The b is spelled \x62 because a plain b after \xFF would be read as another hex digit of that
  // escape. The expected text is split into two literals for the same reason.
  ASSERT_TRUE(decode("{\"to\":\"a\xFF\x62\"}", f));
  EXPECT_EQ(f.to, "a\xEF\xBF\xBD" "b");
}

TEST(Decode, LoneSurrogateEscapesBecomeReplacementCharacter) {
  // The raw literals hand the backslash escapes to the decoder untouched. A proper pair must still
  // combine: d83d with de00 gives U+1F600, the four bytes F0 9F 98 80.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {R"({"to":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
      {R"({"to":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"to":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"to":"\\ud800"})", "\\ud800"},  // an escaped backslash, not an escape
      {R"({"to":"\"\ud800"})", "\"\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Flags f;
    ASSERT_TRUE(decode(c.in, f)) << c.in;
    EXPECT_EQ(f.to, c.out) << c.in;
  }
}

TEST(Decode, DeepNestingIsRefusedNotCrashed) {
  // The brackets are never closed, so the text could not be accepted anyway; the point is that
  // decode returns an error instead of exhausting the stack.
  std::string deep(200000, '[');
  Flags f;
  auto s = decode(R"({"payload":)" + deep + "}", f);
  EXPECT_FALSE(s.has_value());
}

TEST(Decode, RoundTripThroughTheWriter) {
  Flags f;
  f.to = "<a&b>";
  f.ids = {"x"};
  f.inner = Inner{"k"};
  f.payload.text = R"({"n":1})";
  Flags g;
  ASSERT_TRUE(decode(encode(f).text, g));
  EXPECT_EQ(g.to, f.to);
  EXPECT_EQ(g.ids, f.ids);
  EXPECT_EQ(g.inner->kind, "k");
  EXPECT_EQ(g.payload.text, R"({"n":1})");
}

// Names are compared only within their own object, and a repeat counts even when the values
// differ. False does not mean the text is valid JSON: truncated and empty input give false too.
TEST(Repeats, AMemberNamedTwiceInOneObjectAtAnyDepth) {
  struct Case {
    const char* text;
    bool repeats;
  } cases[] = {
      {R"({"tool":"a","arguments":{"tool":"b"}})", false},  // the same name in two objects
      {R"([{"id":1},{"id":2}])", false},
      {R"({"a":{"b":1},"c":{"b":2}})", false},
      {R"({"tool":"a","tool":"b"})", true},
      {R"({"tool":"a","Tool":"b"})", true},  // the decoder matches names regardless of case
      {R"({"job":{"arguments":{"title":"x","title":"y"}}})", true},
      {R"([1,{"k":[{"z":0,"z":0}]}])", true},
      {R"({"a":{"x":1},"a":{"y":2}})", true},
      {R"({"a":1,"a")", false},  // no JSON value at all
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(repeatsAMember(c.text), c.repeats) << c.text;
}

}  // namespace
}  // namespace velmora::json
