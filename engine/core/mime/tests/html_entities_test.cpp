// Character references decoded as a browser decodes them in text.
#include <gtest/gtest.h>

#include <string>

#include "core/mime/html_entities.hpp"

using namespace velmora;

namespace {

// `output` holds raw UTF-8 bytes, and `label` is printed when the row fails.
struct EntityCase {
  const char* label;
  std::string input;
  std::string output;
};

// Names without a semicolon are the subtle rows: in "&notit;" no name fits whole, so the legacy
// prefix "not" is decoded and "it;" stays, while "&hellip" has no legacy form and stays as it is.
TEST(HtmlEntities, Table) {
  const EntityCase cases[] = {
      {"named with semicolon", "a&amp;b &lt;&gt; &quot;&apos;", "a&b <> \"'"},
      {"named from the full table", "&hellip;&rarr;&zopf;", "\xE2\x80\xA6\xE2\x86\x92\xF0\x9D\x95\xAB"},
      {"two code points", "&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
      {"legacy without semicolon", "&amp &copy2024 &eacute", "& \xC2\xA9" "2024 \xC3\xA9"},
      {"legacy name as longest prefix", "&notit; &ampx", "\xC2\xAC" "it; &x"},
      {"non-legacy needs its semicolon", "&hellip &rarr", "&hellip &rarr"},
      {"unknown names stay", "&bogus; &;", "&bogus; &;"},
      {"case matters", "&AMP; &Amp;", "& &Amp;"},
      {"decimal", "&#65;&#66&#x43;&#X44;", "ABCD"},
      {"numeric without digits stays", "&#; &#x; &#xZ", "&#; &#x; &#xZ"},
      {"C1 numbers map as windows-1252", "&#128;&#x92;&#150;&#x9F;", "\xE2\x82\xAC\xE2\x80\x99\xE2\x80\x93\xC5\xB8"},
      {"C1 holes keep their number", "&#x81;&#x8D;", "\xC2\x81\xC2\x8D"},
      {"zero, surrogates and too big become U+FFFD",
       "&#0;&#xD800;&#1114112;&#99999999999999999999;",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"largest code point", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"lone ampersands", "a & b &", "a & b &"},
      {"decoded tag stays text", "&lt;script&gt;", "<script>"},
      {"no double decoding", "&amp;lt;", "&lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHtmlEntities(c.input), c.output) << c.label;
}

// The semicolon is part of the key: "amp" and "amp;" are separate entries, while "hellip;" has no
// short twin.
TEST(HtmlEntities, TableHasLegacyAndModernNames) {
  EXPECT_EQ(lookupHtmlEntity("amp"), "&");
  EXPECT_EQ(lookupHtmlEntity("amp;"), "&");
  EXPECT_EQ(lookupHtmlEntity("hellip;"), "\xE2\x80\xA6");
  // An empty result is how the lookup reports an unknown name.
  EXPECT_EQ(lookupHtmlEntity("hellip"), "");
  // With its semicolon this is 32 characters, the longest name in the HTML standard, so a length
  // limit set too low fails here.
  EXPECT_EQ(lookupHtmlEntity("CounterClockwiseContourIntegral;"), "\xE2\x88\xB3");
}

}  // namespace
