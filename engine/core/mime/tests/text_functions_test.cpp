// Quote splitting, list previews, HTML to text and file extensions, as tables of cases.
#include <gtest/gtest.h>

#include <string>

#include "core/mime/case_fold.hpp"
#include "core/mime/html_text.hpp"
#include "core/mime/media_types.hpp"
#include "core/mime/quotes.hpp"

using namespace velmora;

namespace {

// When a tail is split off, the line breaks before it belong to neither half, so `text` and
// `quoted` need not add up to `body`: "ok\nOn Tue Bob wrote:..." leaves "ok" without its newline.
struct SplitCase {
  const char* label;
  std::string body;
  std::string text;
  std::string quoted;
};

// A tail starts at an unindented "On ... wrote:" line, at an original-message marker, or at a
// block of ">" lines that runs to the end of the body. The near misses matter as much as the hits:
// a wrong match would cut the writer's own words out of the text.
TEST(SplitQuoted, Table) {
  // With no tail the body must come back byte for byte, as "just text\n\n" does with its blank
  // lines. Bytes that are not UTF-8 also pass through unchanged here, unlike in the snippet and
  // HTML tables below.
  const SplitCase cases[] = {
      {"answer then On..wrote and quote", "Sounds good.\n\nOn Mon, Jan 1, Ann wrote:\n> hi", "Sounds good.",
       "On Mon, Jan 1, Ann wrote:\n> hi"},
      {"wrote line with trailing blanks", "ok\nOn Tue Bob <b@x> wrote:  \t\n> a", "ok", "On Tue Bob <b@x> wrote:  \t\n> a"},
      {"wrote line with CR", "ok\r\nOn Tue Bob wrote:\r\n> a", "ok", "On Tue Bob wrote:\r\n> a"},
      {"lower-case on is not a header", "ok\non Tue Bob wrote:\nmore", "ok\non Tue Bob wrote:\nmore", ""},
      {"indented On line is not a header", "ok\n On Tue Bob wrote:\nmore", "ok\n On Tue Bob wrote:\nmore", ""},
      {"On wrote needs something between", "ok\nOn  wrote:", "ok\nOn  wrote:", ""},
      {"original message marker any case", "Fine\n  ----- original MESSAGE -----  \nFrom: x", "Fine",
       "  ----- original MESSAGE -----  \nFrom: x"},
      {"original message needs two dashes", "Fine\n- Original Message -\nFrom: x", "Fine\n- Original Message -\nFrom: x",
       ""},
      {"trailing quote block", "Yes.\n\n> earlier\n>\n\n> more", "Yes.", "> earlier\n>\n\n> more"},
      {"interleaved answer keeps all", "> question\nanswer\n> other\nmore", "> question\nanswer\n> other\nmore", ""},
      {"only the trailing quote block is a tail", "> q\nanswer\n> old", "> q\nanswer", "> old"},
      {"whole body quoted", "> a\n> b", "", "> a\n> b"},
      {"no quote", "just text\n\n", "just text\n\n", ""},
      {"empty body", "", "", ""},
      {"invalid bytes kept as they are", "caf\xE9\nOn x wrote:\n> q", "caf\xE9", "On x wrote:\n> q"},
      {"invalid byte inside wrote line", "a\nOn \xFF wrote:", "a", "On \xFF wrote:"},
  };
  for (const auto& c : cases) {
    // Both halves come from one call and are checked separately, so a row fails if a line is lost
    // or lands on the wrong side.
    QuoteSplit split = splitQuoted(c.body);
    EXPECT_EQ(split.text, c.text) << c.label;
    EXPECT_EQ(split.quoted, c.quoted) << c.label;
  }
}

TEST(SplitQuoted, LongQuotedBodyIsLinear) {
  // One pass per line would make this quadratic; it must finish at once.
  std::string body = "top\n";
  for (int i = 0; i < 200000; ++i) body += "> line\n";
  // The unquoted last line means the 200,000 quoted lines are no trailing block, so nothing may be
  // split off. A scan that restarted its search for the block's end at each quoted line would run
  // over the whole rest every time.
  body += "tail";
  QuoteSplit split = splitQuoted(body);
  EXPECT_EQ(split.text, body);
  EXPECT_TRUE(split.quoted.empty());
}

TEST(AllQuoted, BlankAndQuotedLines) {
  // An empty list counts as quoted, since no line contradicts it.
  EXPECT_TRUE(allQuoted({}));
  // Blank lines are neutral: they neither make nor break a quoted block.
  EXPECT_TRUE(allQuoted({"> a", "", "  \t", ">"}));
  // The ">" must be the first character, so one indented line makes the whole list unquoted.
  EXPECT_FALSE(allQuoted({"> a", " > b"}));
}

struct SnippetCase {
  const char* label;
  std::string body;
  std::string expected;
};

// The preview holds at most 160 characters of the unquoted text, with white space collapsed. When
// everything is quoted it falls back to the whole body, so such a message still gets a preview.
TEST(Snippet, Table) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  // 200 accents are 400 bytes. The expected cut at 160 characters is 320 bytes; a cut that counted
  // bytes would stop after 80 accents.
  std::string longAccents;
  for (int i = 0; i < 200; ++i) longAccents += e;
  // Ten bytes over the limit, so the row shows both that each invalid byte uses one place and that
  // the cut still happens: 170 bytes in, 160 replacements of three bytes each out.
  std::string invalidRun(170, '\xFF');
  std::string replacement = "\xEF\xBF\xBD";
  std::string expectedInvalid;
  for (int i = 0; i < 160; ++i) expectedInvalid += replacement;
  // Sits right on the limit, where an off-by-one would drop the last character.
  std::string exact(160, 'a');

  // In the row on direction controls taking no room, 159 letters and "b" fill the 160 places and
  // "c" is cut. Had the two controls been counted, the result would end two characters sooner.
  const SnippetCase cases[] = {
      {"collapses white space", "  Hello,\n\n  world\t again  ", "Hello, world again"},
      {"quoted tail left out", "Thanks!\n\nOn Mon Ann wrote:\n> hello", "Thanks!"},
      {"only quoted takes the whole body", "> hello\n> there", "> hello > there"},
      {"exactly 160 kept", exact, exact},
      {"cut counts characters not bytes", longAccents, longAccents.substr(0, 320)},
      {"invalid bytes count one each and become U+FFFD", invalidRun, expectedInvalid},
      {"uncut invalid byte is U+FFFD too", "a\xFF" "b", "a" + replacement + "b"},
      {"non-breaking space collapses", "a\xC2\xA0\xC2\xA0 b", "a b"},
      // U+202E, U+2066..U+2069, U+200E, U+200F, U+061C, U+202A..U+202D.
      {"direction controls left out",
       "report\xE2\x80\xAEgnp.exe \xE2\x81\xA6isolated\xE2\x81\xA9 \xE2\x81\xA7r\xE2\x81\xA8l"
       "\xE2\x81\xA9 \xE2\x80\x8Emark\xE2\x80\x8F\xD8\x9C \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD" "end",
       "reportgnp.exe isolated rl mark end"},
      {"direction controls take no room", "\xE2\x80\xAE" + std::string(159, 'a') + "\xE2\x80\xAC" "bc",
       std::string(159, 'a') + "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet(c.body), c.expected) << c.label;
}

TEST(Snippet, CutInsideMultiByteTail) {
  // 159 ASCII letters then a character of four bytes: the cut keeps it whole.
  std::string body(159, 'x');
  // The four-byte character is number 160, so the result is 159 + 4 = 163 bytes and "tail" falls
  // outside the limit.
  body += "\xF0\x9F\x98\x80tail";
  std::string result = snippet(body);
  EXPECT_EQ(result, std::string(159, 'x') + "\xF0\x9F\x98\x80");
}

struct HtmlCase {
  const char* label;
  std::string html;
  std::string text;
};

// Rows pair markup with the text a reader would see. Tags must be found with respect for quotes
// and comments, because a plain search for the next ">" would let attribute values or hidden
// markup leak into the result.
TEST(HtmlToText, Table) {
  // Separation depends on the element: paragraphs, list items, table rows and rules give a line
  // break, while table cells and a div give a blank, and inline elements give nothing. Entities
  // are decoded after the tags are gone, so "&lt;b&gt;" ends as the visible text "<b>" and is not
  // removed as a tag. A "<" followed by a blank is text, as in "x < y".
  const HtmlCase cases[] = {
      {"paragraphs", "<p>One</p><p>Two</p>", "One\nTwo"},
      {"line breaks", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"head, style and script removed",
       "<html><HEAD><title>T</title></head><body><style>p{}</style>Hi<script>x()</script></body></html>", "Hi"},
      {"header element is not head", "<header>Top</header>", "Top"},
      {"entities decoded after tags", "&lt;b&gt;bold&lt;/b&gt; &amp; more", "<b>bold</b> & more"},
      {"blank lines squeezed", "a<br><br><br><br>b", "a\n\nb"},
      {"white space collapsed per line", "  a \t  b  <div> c </div>", "a b c"},
      {"nbsp collapses", "a&nbsp;&nbsp;b", "a b"},
      {"list and table rows", "<ul><li>x</li><li>y</li></ul><table><tr><td>1</td></tr></table>", "x\ny\n1"},
      {"headings and blockquote", "<h1>T</h1><blockquote>q</blockquote>end", "T\nq\nend"},
      {"multi-line script", "<script type=x>\nvar a = '</p>';\n</script>ok", "ok"},
      {"invalid bytes become U+FFFD", "a\xFF<b>c</b>", "a\xEF\xBF\xBD" "c"},
      {"unclosed tag text kept up to it", "x < y", "x < y"},
      {"empty", "", ""},
      // Only what the page shows is text: never an attribute's value, whatever it holds.
      {"markup inside a quoted attribute", "<img src='x<p>hidden words</p>'>Shown", "Shown"},
      {"a > inside a double-quoted attribute", "<a title=\"1 > 0\" href=\"x\">link</a> text", "link text"},
      {"an end tag inside an attribute", "<div title=\"</div>hidden\">in</div>", "in"},
      {"a tag left open hides the rest", "before<img alt='never closed>after", "before"},
      {"comments", "a<!-- <p>hidden</p> -->b<!---->c", "abc"},
      {"a declaration", "<!DOCTYPE html>Hi", "Hi"},
      {"a title outside the head", "<title>Page</title>Body", "Body"},
      {"a script never closed", "a<script>document.write('x')", "a"},
      {"a head never closed hides only its hidden elements", "<head><style>p{}</style><p>Body</p>", "Body"},
      // What the page shows apart stays apart; inline formatting joins.
      {"table cells", "<table><tr><td>Invoice</td><td>4711</td></tr><tr><th>Total</th><th>9</th></tr></table>",
       "Invoice 4711\nTotal 9"},
      {"a block after text", "Hello<div>World</div>", "Hello World"},
      {"inline formatting", "<b>in</b>line, <span>x</span><a href=\"y\">y</a>", "inline, xy"},
      {"definitions and preformatted text", "<dl><dt>Term</dt><dd>Meaning</dd></dl><pre>code</pre>after",
       "Term\nMeaning\ncode\nafter"},
      {"a rule", "above<hr>below", "above\nbelow"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToText(c.html), c.text) << c.label;
}

// The two directions are not inverses: both message/delivery-status and
// message/disposition-notification map to ".txt", but "txt" maps back to text/plain.
TEST(Extension, CompiledInTable) {
  EXPECT_EQ(extension("application/pdf"), ".pdf");
  EXPECT_EQ(extension("message/rfc822"), ".eml");
  EXPECT_EQ(extension("message/delivery-status"), ".txt");
  EXPECT_EQ(extension("message/disposition-notification"), ".txt");
  // Case is ignored and parameters after the semicolon are dropped before the lookup.
  EXPECT_EQ(extension("IMAGE/JPEG; x=y"), ".jpg");
  // An unknown type gives an empty string, not a default extension; the reverse lookup does the
  // same for ".nope".
  EXPECT_EQ(extension("application/x-unheard-of"), "");
  EXPECT_EQ(mediaTypeForExtension(".PDF"), "application/pdf");
  // The leading dot is optional in this direction.
  EXPECT_EQ(mediaTypeForExtension("txt"), "text/plain");
  EXPECT_EQ(mediaTypeForExtension(".ics"), "text/calendar");
  EXPECT_EQ(mediaTypeForExtension(".nope"), "");
}

}  // namespace

// Folding goes beyond lower-casing: one character may become two, as ß does, and both forms of the
// small sigma end up equal.
TEST(CaseFold, FoldsUnicodeLikeAComparisonIgnoringCase) {
  // Some literals are split, as in "\x9F" "e", because a hex escape takes in every hex digit that
  // follows and would swallow the "e". The row with a NUL passes its length of 5, since a plain
  // literal would end at the NUL.
  struct Case {
    std::string text;
    std::string folded;
  } cases[] = {
      {"Me@Example.COM", "me@example.com"},
      {"\xC3\x84RGER@example.DE", "\xC3\xA4rger@example.de"},      // Ä
      {"Stra\xC3\x9F" "e", "strasse"},                                // ß folds to ss
      {"\xCE\xA3\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83"},  // Σας: final sigma folds too
      {std::string("a\0B\xC3\x84", 5), std::string("a\0b\xC3\xA4", 5)},  // a NUL does not end the text
      {"\xFFX", "\xEF\xBF\xBDx"},                                  // a bad byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.text), c.folded) << c.text;
  // Seven letters against six: the comparison has to work on the folded texts, where ß has become
  // "ss", and not character by character on the originals.
  EXPECT_TRUE(equalFolded("STRASSE", "Stra\xC3\x9F" "e"));
  EXPECT_FALSE(equalFolded("a@example.com", "b@example.com"));
}
