// Text cleaning: control characters, character caps, markup, quoted history, and hostile bodies
// that must cost no more than short ones.
#include <gtest/gtest.h>

#include "assistant/text_cleaning.hpp"
#include "core/mime/utf8.hpp"

namespace velmora::assistant {
namespace {

TEST(SanitizeAIText, DropsLatinControlsKeepsLineBreaksAndCapsBeforeTrimming) {
  struct Case {
    std::string in;
    long n;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {std::string("a\0b", 3), 10, "ab"},
           {"a\xC2\x85" "b", 10, "ab"},                     // NEL
           {"a\tb\nc\rd", 10, "a\tb\nc\rd"},
           {"a\xE2\x80\x8B" "b", 10, "a\xE2\x80\x8B" "b"},  // zero-width space stays
           {"  hello", 5, "hel"},
           {"hello", 0, ""},
           {"hello", -3, ""},
           {"a\xFF" "b", 10, "a\xEF\xBF\xBD" "b"},
           {"日本語テキスト", 3, "日本語"},
           {"\x7F\x1B[31mred", 10, "[31mred"},
       })
    EXPECT_EQ(sanitizeAIText(c.in, c.n), c.out) << c.in;
}

TEST(SanitizeEmailBody, MarkupReferencesAndQuotedHistoryGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"first&lt;br&gt;second", "first second"},
           {"<p>Hello <b>there</b></p>", "Hello  there"},
           {"a<script type=x>alert(1)</script>b", "a b"},
           {"a<STYLE>p{}</style>b<head><title>t</title></head>c", "a b c"},
           {"> quoted\n> more", ""},
           {"New text\n-----Original Message-----\nold", "New text"},
           {"Keep\n-- original message --\nthis too?", "Keep"},
           {"Thanks\n\nOn Mon, 1 Jan 2024, Ann wrote:\n> old", "Thanks"},
           {"a < b and c > d", "a   d"},
           {"x <> y", "x <> y"},
           {"unclosed <b and more", "unclosed <b and more"},
       })
    EXPECT_EQ(sanitizeEmailBody(c.in, 1000), c.out) << c.in;
}

TEST(SanitizeEmailBody, OnlyABoundedPrefixOfAHostileBodyIsRead) {
  // 32 MiB of markup that a backtracking or regular-expression pass would choke on.
  std::string opens(32 << 20, '<');
  std::string scripts;
  while (scripts.size() < (32u << 20)) scripts += "<script>";
  std::string entities;
  while (entities.size() < (32u << 20)) entities += "&amp;lt;a ";
  std::string longTag = "<" + std::string(32 << 20, 'a');
  for (const std::string* body : {&opens, &scripts, &entities, &longTag}) {
    std::string out = sanitizeEmailBody(*body, 2400);
    EXPECT_TRUE(utf8::isValid(out));
    std::size_t length = 0, chars = 0;
    for (std::size_t i = 0; i < out.size(); i += length, ++chars) (void)utf8::decode(out, i, length);
    EXPECT_LE(chars, 2400u);
  }
  EXPECT_EQ(sanitizeEmailBody(std::string(100000, 'x') + "TAIL", 1000000).find("TAIL"), std::string::npos);
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  std::string text = "ab日本";  // 2 + 3 + 3 bytes
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto cut = cutAtCharBoundary(text, n);
    EXPECT_LE(cut.size(), n);
    EXPECT_TRUE(utf8::isValid(cut)) << n;
  }
  EXPECT_EQ(cutAtCharBoundary(text, 4), "ab");
  EXPECT_EQ(cutAtCharBoundary(text, 5), "ab日");
  EXPECT_EQ(cutAtCharBoundary("a\xFF\xFF", 2), "a\xFF");
}

}  // namespace
}  // namespace velmora::assistant
