#include <gtest/gtest.h>

#include <cmath>

#include "core/json/record.hpp"

namespace velmora::json {
namespace {

struct Address {
  std::string name;
  std::string email;
  void describe(Fields& f) { f("name", name, omitEmpty)("email", email); }
};

struct Summary {
  std::string id;
  int count = 0;
  bool unread = false;
  std::optional<std::string> label;
  std::vector<Address> from;
  std::vector<std::string> tags;
  double score = 0;
  Raw extra;
  void describe(Fields& f) {
    f("id", id)("count", count)("unread", unread)("label", label)("from", from)("tags", tags)("score", score)(
        "extra", extra, omitEmpty);
  }
};

TEST(Writer, MembersKeepTheOrderTheCodeWrites) {
  Summary s{.id = "t1", .count = 3, .unread = true, .label = std::nullopt,
            .from = {{"", "a@x"}, {"Bo", "b@x"}}, .tags = {}, .score = 1.5, .extra = {}};
  EXPECT_EQ(encode(s).text,
            R"({"id":"t1","count":3,"unread":true,"label":null,"from":[{"email":"a@x"},{"name":"Bo","email":"b@x"}],)"
            R"("tags":[],"score":1.5})");
  Writer w;
  w.beginObject().member("z", 1).member("a", std::string("x")).key("list").beginArray().integer(1).null().endArray().endObject();
  EXPECT_EQ(w.text(), R"({"z":1,"a":"x","list":[1,null]})");
}

TEST(Writer, EscapesTextThatCouldEndAScriptOrMarkup) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"q\"b\\n\n\t\x01", R"("q\"b\\n\n\t\u0001")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// Plain text is skipped over in blocks: a byte that needs care is found wherever it falls in a
// long text, also first, last, and just either side of a block's edge.
TEST(Writer, EscapesWhereverTheByteFallsInALongText) {
  struct Case {
    std::string in, out;
  } specials[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},          {"<", R"(\u003c)"},
      {">", R"(\u003e)"},     {"&", R"(\u0026)"},         {"\x1f", R"(\u001f)"},
      {"\n", R"(\n)"},       {"\x7f", "\x7f"},           {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", R"(\ufffd)"}, {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& c : specials)
    for (std::size_t before = 0; before <= 40; ++before)
      for (std::size_t after : {0, 1, 15, 16, 17}) {
        std::string in = std::string(before, 'a') + c.in + std::string(after, 'b');
        EXPECT_EQ(quote(in), "\"" + std::string(before, 'a') + c.out + std::string(after, 'b') + "\"")
            << before << " " << after;
      }
}

TEST(Writer, NumbersAndRawValues) {
  Writer w;
  w.beginArray().number(1.0).number(0.1).number(-2.5e-7).number(1e21).number(std::nan("")).integer(-9).endArray();
  EXPECT_EQ(w.text(), "[1,0.1,-2.5e-07,1e+21,null,-9]");
  Writer r;
  r.beginArray().raw(" { \"b\" : \"<\", \"a\" : [1, 2] } ").raw("not json").raw("\"x\xFF\"").endArray();
  EXPECT_EQ(r.text(), "[{\"b\":\"\\u003c\",\"a\":[1,2]},null,\"x\xEF\xBF\xBD\"]");
  Writer e;
  e.beginObject().key("v").encoded(encode(std::vector<int>{1, 2})).endObject();
  EXPECT_EQ(e.text(), R"({"v":[1,2]})");
}

// A writer handed a used buffer writes into its memory, never after its old text; a writer
// whose text was cleared keeps its open containers.
TEST(Writer, ReusedBufferStartsEmpty) {
  Writer stale(std::string(3000, 'z'));
  stale.integer(1);
  EXPECT_EQ(stale.text(), "1");
  Writer pieces;
  pieces.beginArray().string("a");
  std::string sent = pieces.text();
  pieces.clearText();
  pieces.string("b").endArray();
  EXPECT_EQ(sent + pieces.text(), R"(["a","b"])");
}

// A negative zero is written as 0, so a value read back and written again stays the same text.
TEST(Writer, NegativeZeroIsWrittenAsZero) {
  Writer w;
  w.beginArray().number(-0.0).number(0.0).endArray();
  EXPECT_EQ(w.text(), "[0,0]");
}

}  // namespace
}  // namespace velmora::json
