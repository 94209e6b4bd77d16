/*
 * Checks how one raw IMAP response becomes a typed Response, and how ResponseParser cuts a byte
 * stream into such responses. Tests of readable input go through parseOne, which parses one whole
 * response, and dataOf, which picks the expected alternative out of its data variant. Tests of
 * refused input call parseResponse directly, because they need the error. The incremental tests
 * feed bytes to a ResponseParser and then call next(), which gives an error, an empty optional
 * while a response is still incomplete, or the finished response.
 */
#include "sync/imap/response_parser.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sync/imap/errors.hpp"

using namespace velmora;
using namespace velmora::imap;

namespace {

// Records a failed expectation and goes on with a default Response, because the ASSERT_ macros
// cannot be used in a function that returns a value. The caller's own expectations then run
// without touching a failed result.
Response parseOne(std::string_view raw) {
  auto r = parseResponse(raw);
  EXPECT_TRUE(r) << raw << ": " << (r ? "" : r.error().text());
  return r ? *r : Response{};
}

// The reference points into r, or to a static empty value when r holds another alternative.
// Callers that pass a temporary must copy the result in the same statement, as the "auto x =
// dataOf<T>(parseOne(...))" lines do; binding it to a reference would leave it dangling.
template <class T>
const T& dataOf(const Response& r) {
  static const T empty{};
  auto* p = std::get_if<T>(&r.data);
  EXPECT_NE(p, nullptr);
  return p ? *p : empty;
}

}  // namespace

TEST(StatusResponses, TaggedUntaggedAndContinuation) {
  // The bracketed code is split off, so text starts after "] " and does not repeat TRYCREATE.
  auto t = parseOne("a7 NO [TRYCREATE] Mailbox doesn't exist\r\n");
  EXPECT_EQ(t.kind, ResponseKind::Tagged);
  EXPECT_EQ(t.tag, "a7");
  EXPECT_EQ(t.condition, Condition::No);
  ASSERT_TRUE(t.code);
  EXPECT_EQ(t.code->name, "TRYCREATE");
  EXPECT_EQ(t.text, "Mailbox doesn't exist");

  auto bye = parseOne("* BYE shutting down\r\n");
  EXPECT_EQ(bye.condition, Condition::Bye);
  auto cont = parseOne("+ idling\r\n");
  EXPECT_EQ(cont.kind, ResponseKind::Continuation);
  EXPECT_EQ(cont.text, "idling");
  // A bare plus sign with neither blank nor text still counts as a continuation.
  EXPECT_EQ(parseOne("+\r\n").kind, ResponseKind::Continuation);
  EXPECT_EQ(parseOne("* ok lower case\n").condition, Condition::Ok);  // bare LF tolerated
}

// The expected parts of one response code. number and modseq stay 0 for codes that carry no such
// value, so a number stored in the wrong field fails the test too.
struct CodeCase {
  const char* line;
  const char* name;
  uint32_t number;
  uint64_t modseq;
};

// GoogleTest finds this overload by argument type and labels a case with the code's name instead
// of the bytes of the struct.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class ResponseCodes : public testing::TestWithParam<CodeCase> {};

TEST_P(ResponseCodes, ReadsTheCodesTheClientUses) {
  auto c = GetParam();
  auto r = parseOne(c.line);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(r.code->name, c.name);
  EXPECT_EQ(r.code->number, c.number);
  EXPECT_EQ(r.code->modseq, c.modseq);
}

// The UIDVALIDITY value is above 2147483647, so it would not survive a signed 32-bit field. The
// HIGHESTMODSEQ value is the largest signed 64-bit number and must be accepted; one more is
// refused in the MalformedResponses table.
INSTANTIATE_TEST_SUITE_P(
    Table, ResponseCodes,
    testing::Values(CodeCase{"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", "UIDVALIDITY", 3857529045u, 0},
                    CodeCase{"* OK [UIDNEXT 4392] Predicted next UID\r\n", "UIDNEXT", 4392, 0},
                    CodeCase{"* OK [UNSEEN 12] first unseen\r\n", "UNSEEN", 12, 0},
                    CodeCase{"* OK [HIGHESTMODSEQ 9223372036854775807] ok\r\n", "HIGHESTMODSEQ", 0,
                             9223372036854775807ull},
                    CodeCase{"* OK [NOMODSEQ] no modseq\r\n", "NOMODSEQ", 0, 0},
                    CodeCase{"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", "PERMANENTFLAGS", 0, 0},
                    CodeCase{"a1 NO [UNAVAILABLE] try later\r\n", "UNAVAILABLE", 0, 0},
                    CodeCase{"* OK [READ-WRITE] done\r\n", "READ-WRITE", 0, 0}));

// A plain TEST may share the fixture's name here, because the parameterised cases register under
// the prefixed suite name Table/ResponseCodes.
TEST(ResponseCodes, CapabilityAppendUidAndCopyUid) {
  auto cap = parseOne("* OK [CAPABILITY IMAP4rev1 idle AUTH=PLAIN] ready\r\n");
  ASSERT_TRUE(cap.code);
  // Names come back in upper case, so "idle" is found as "IDLE" whatever spelling the server
  // chose.
  EXPECT_EQ(cap.code->capabilities, (std::vector<std::string>{"IMAP4REV1", "IDLE", "AUTH=PLAIN"}));

  auto app = parseOne("a3 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  ASSERT_TRUE(app.code);
  EXPECT_EQ(app.code->uidValidity, 38505u);
  // In APPENDUID the first number is the UIDVALIDITY and the second the new UID, which lands in
  // destUids as a set of one.
  EXPECT_EQ(app.code->destUids.count(), 1u);

  auto copy = parseOne("a4 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n");
  ASSERT_TRUE(copy.code);
  // 304 is one UID and 319:320 are two, which makes three, matching the three in 3956:3958.
  EXPECT_EQ(copy.code->sourceUids.count(), 3u);
  EXPECT_EQ(copy.code->destUids.count(), 3u);

  // A huge range is counted, not expanded.
  auto huge = parseOne("a5 OK [COPYUID 1 1:4294967295 1:4294967295] Done\r\n");
  ASSERT_TRUE(huge.code);
  EXPECT_EQ(huge.code->sourceUids.count(), 4294967295ull);
}

TEST(UntaggedData, CapabilityListStatusSearchFlagsAndCounts) {
  auto caps = dataOf<CapabilityData>(parseOne("* CAPABILITY IMAP4rev2 Move\r\n"));
  EXPECT_EQ(caps.names, (std::vector<std::string>{"IMAP4REV2", "MOVE"}));

  // The decoded name and the wire name are both kept: &AOQ- is U+00E4, which is the bytes c3 a4 in
  // UTF-8.
  auto list = dataOf<ListData>(parseOne("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent &AOQ-\"\r\n"));
  EXPECT_EQ(list.attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(list.delimiter, "/");
  EXPECT_EQ(list.name, "Sent \xc3\xa4");
  EXPECT_EQ(list.wireName, "Sent &AOQ-");

  // The name is a five-byte literal holding a quote and a blank, and the extended data after it
  // must be read past. A NIL delimiter becomes the empty string.
  auto nil = dataOf<ListData>(parseOne("* LIST (\\Noselect) NIL {5}\r\nA\"b c ((\"CHILDINFO\" (\"SUBSCRIBED\")))\r\n"));
  EXPECT_EQ(nil.delimiter, "");
  EXPECT_EQ(nil.name, "A\"b c");

  // After C++ unescaping the wire holds two backslashes between the quotes, which is one escaped
  // backslash.
  auto escaped = dataOf<ListData>(parseOne("* LIST () \"\\\\\" INBOX\r\n"));
  EXPECT_EQ(escaped.delimiter, "\\");
  EXPECT_EQ(escaped.name, "INBOX");

  // &AGE- encodes a plain "a", which modified UTF-7 forbids. The mailbox is still reported, under
  // its wire name and with nameDecoded false, rather than failing the whole line.
  auto bad = dataOf<ListData>(parseOne("* LIST () \".\" \"&AGE-\"\r\n"));
  EXPECT_FALSE(bad.nameDecoded);
  EXPECT_EQ(bad.name, "&AGE-");

  auto st = dataOf<StatusData>(
      parseOne("* STATUS \"INBOX\" (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 1 UNSEEN 3 HIGHESTMODSEQ 7 SIZE 99)\r\n"));
  EXPECT_EQ(st.mailbox, "INBOX");
  EXPECT_EQ(st.messages, 231u);
  EXPECT_EQ(st.uidNext, 44292u);
  EXPECT_EQ(st.uidValidity, 1u);
  EXPECT_EQ(st.unseen, 3u);
  EXPECT_EQ(st.highestModseq, 7u);

  auto se = dataOf<SearchData>(parseOne("* SEARCH 2 84 882 (MODSEQ 917162500)\r\n"));
  EXPECT_EQ(se.numbers, (std::vector<uint32_t>{2, 84, 882}));
  EXPECT_EQ(se.modseq, 917162500u);
  // An empty result is still SearchData; dataOf would record a failure if the line fell through to
  // another alternative.
  EXPECT_TRUE(dataOf<SearchData>(parseOne("* SEARCH\r\n")).numbers.empty());

  // ESEARCH fills the same SearchData as SEARCH, with 4:6,9 written out as four numbers. Its
  // MODSEQ stands without parentheses.
  auto es = dataOf<SearchData>(parseOne("* ESEARCH (TAG \"v3\") UID ALL 4:6,9 MODSEQ 12\r\n"));
  EXPECT_EQ(es.numbers, (std::vector<uint32_t>{4, 5, 6, 9}));
  EXPECT_EQ(es.modseq, 12u);
  EXPECT_TRUE(dataOf<SearchData>(parseOne("* ESEARCH (TAG \"v3\") UID\r\n")).numbers.empty());
  // Unlike the COPYUID sets, which stay ranges, ALL is expanded into numbers, so a range of four
  // billion has to be refused before memory is taken for it.
  auto huge = parseResponse("* ESEARCH (TAG \"v3\") UID ALL 1:4294967295\r\n");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(kLimitExceeded));

  auto fl = dataOf<FlagsData>(parseOne("* FLAGS (\\Answered \\Flagged $Forwarded)\r\n"));
  EXPECT_EQ(fl.flags.size(), 3u);

  for (auto [line, name, n] : {std::tuple{"* 23 EXISTS\r\n", "EXISTS", 23u}, std::tuple{"* 4 expunge\r\n", "EXPUNGE", 4u},
                               std::tuple{"* 0 RECENT\r\n", "RECENT", 0u}}) {
    auto m = dataOf<MessageCountData>(parseOne(line));
    EXPECT_EQ(m.name, name);
    EXPECT_EQ(m.number, n);
  }
  // Untagged data without a type of its own keeps its name in OtherData.
  EXPECT_EQ(dataOf<OtherData>(parseOne("* ENABLED CONDSTORE\r\n")).name, "ENABLED");
}

TEST(UntaggedData, NamespaceGivesThePersonalPrefixesOnly) {
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, std::string>> personal;  // prefix, delimiter
  };
  // Of the three lists in the answer the first is the personal one. The cases cover NIL in its
  // place, an extension after the delimiter that is skipped, a prefix in modified UTF-7, a NIL
  // delimiter read as empty, and a prefix sent as a literal.
  const Case cases[] = {
      {"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", {{"", "/"}}},
      {"* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\")(\"shared.\" \".\"))\r\n", {{"INBOX.", "."}}},
      {"* NAMESPACE NIL NIL ((\"\" \".\"))\r\n", {}},
      {"* NAMESPACE ((\"\" \"/\")(\"#mh/\" \"/\" \"X-PARAM\" (\"FLAG1\" \"FLAG2\"))) ((\"~\" \"/\")) NIL\r\n",
       {{"", "/"}, {"#mh/", "/"}}},
      {"* NAMESPACE ((\"Entw&APw-rfe/\" NIL)) NIL NIL\r\n", {{"Entw\xc3\xbcrfe/", ""}}},
      {"* NAMESPACE (({6}\r\nINBOX. \".\")) NIL NIL\r\n", {{"INBOX.", "."}}},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because dataOf returns a reference into it, and the loop below
    // reads through that reference.
    auto response = parseOne(c.line);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : dataOf<NamespaceData>(response).personal) got.emplace_back(e.prefix, e.delimiter);
    EXPECT_EQ(got, c.personal) << c.line;
  }
}

TEST(FetchData, ItemsInAnyOrderWithSectionsAndSkippedEnvelope) {
  // The first literal is 23 bytes: 17 for the header line and 6 for three line breaks, none of
  // which ends the response. The envelope's literal "(x)" holds parentheses that must not be
  // counted as nesting while the envelope is skipped.
  std::string raw =
      "* 12 FETCH (BODY[HEADER.FIELDS (Message-ID)] {23}\r\nMessage-ID: <a@b>\r\n\r\n\r\n"
      " ENVELOPE (\"date\" {3}\r\n(x) ((\"n\" NIL \"a\" \"b\")) NIL NIL NIL NIL NIL NIL \"<id>\")"
      " MODSEQ (624140003) FLAGS (\\Seen \\Flagged) RFC822.SIZE 44827 UID 4827313"
      " INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODY[]<0> \"hi\" BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL"
      " \"7bit\" 2 1))\r\n";
  auto f = dataOf<FetchData>(parseOne(raw));
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(f.uid, 4827313u);
  ASSERT_TRUE(f.flags);
  EXPECT_EQ(*f.flags, (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(f.modseq, 624140003u);
  EXPECT_EQ(f.rfc822Size, 44827u);
  EXPECT_EQ(f.internalDate, "17-Jul-1996 02:44:25 -0700");
  ASSERT_EQ(f.sections.size(), 2u);
  // The section name is compared in upper case, although the server sent "Message-ID".
  EXPECT_EQ(f.sections[0].section, "HEADER.FIELDS (MESSAGE-ID)");
  EXPECT_EQ(f.sections[0].bytes, "Message-ID: <a@b>\r\n\r\n\r\n");
  EXPECT_EQ(f.sections[1].section, "");
  // The origin comes from the <0> after BODY[].
  EXPECT_EQ(f.sections[1].origin, 0u);
  EXPECT_EQ(f.sections[1].bytes, "hi");
  auto nilBody = dataOf<FetchData>(parseOne("* 1 FETCH (UID 5 BODY[] NIL)\r\n"));
  ASSERT_EQ(nilBody.sections.size(), 1u);
  // NIL is flagged separately, so it can be told from a section that is present but empty.
  EXPECT_TRUE(nilBody.sections[0].nil);
}

// Responses that real servers send although the grammar does not allow them, each with
// what the client must read from it.
struct QuirkCase {
  const char* name;
  const char* raw;
  // An ASSERT_ inside a check leaves just that lambda, so the loop goes on to the next case.
  std::function<void(const Response&)> check;
};

TEST(ServerQuirks, AreReadForWhatTheyMean) {
  std::vector<QuirkCase> cases = {
      {"blank before the end of a flag list", "* FLAGS (\\Seen $Forwarded )\r\n",
       [](const Response& r) {
         EXPECT_EQ(dataOf<FlagsData>(r).flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
       }},
      {"blank before the end of a FETCH item list", "* 5 FETCH (UID 7 RFC822.SIZE 5799 )\r\n",
       [](const Response& r) {
         auto f = dataOf<FetchData>(r);
         EXPECT_EQ(f.seq, 5u);
         EXPECT_EQ(f.uid, 7u);
         EXPECT_EQ(f.rfc822Size, 5799u);
       }},
      {"blanks before both ends", "* 2 FETCH (FLAGS (\\Seen ) UID 3 )\r\n",
       [](const Response& r) {
         auto f = dataOf<FetchData>(r);
         EXPECT_EQ(f.uid, 3u);
         EXPECT_EQ(f.flags, std::vector<std::string>{"\\Seen"});
       }},
      {"MODSEQ (-1) for a message without one", "* 4 FETCH (UID 9 MODSEQ (-1) FLAGS (\\Answered))\r\n",
       [](const Response& r) {
         auto f = dataOf<FetchData>(r);
         EXPECT_EQ(f.uid, 9u);
         // -1 leaves modseq unset instead of failing the FETCH, and the FLAGS after it are still
         // read. A lone "-" is refused in the MalformedResponses table.
         EXPECT_FALSE(f.modseq.has_value());
         EXPECT_EQ(f.flags, std::vector<std::string>{"\\Answered"});
       }},
      {"keyword holding a bracket", "* 3 FETCH (UID 11 FLAGS (\\Seen OIB-Seen-[Gmail]/All))\r\n",
       [](const Response& r) {
         auto f = dataOf<FetchData>(r);
         EXPECT_EQ(f.uid, 11u);
         EXPECT_EQ(f.flags, (std::vector<std::string>{"\\Seen", "OIB-Seen-[Gmail]/All"}));
       }},
      {"keyword holding a bracket in FLAGS", "* FLAGS (\\Seen OIB-Seen-[Gmail]/All)\r\n",
       [](const Response& r) {
         EXPECT_EQ(dataOf<FlagsData>(r).flags, (std::vector<std::string>{"\\Seen", "OIB-Seen-[Gmail]/All"}));
       }},
      {"bare COPYUID line after UID MOVE", "[COPYUID 55 31 6]\r\n",
       [](const Response& r) {
         // The line has neither "* " nor a condition, yet it is read as an untagged OK so that the
         // UIDs of the move are not lost.
         EXPECT_EQ(r.kind, ResponseKind::Untagged);
         EXPECT_EQ(r.condition, Condition::Ok);
         ASSERT_TRUE(r.code);
         EXPECT_EQ(r.code->name, "COPYUID");
         EXPECT_EQ(r.code->uidValidity, 55u);
         EXPECT_EQ(r.code->sourceUids.list(10).value(), std::vector<uint32_t>{31});
         EXPECT_EQ(r.code->destUids.list(10).value(), std::vector<uint32_t>{6});
       }},
      {"untagged code without a condition", "* [COPYUID 55 31 6]\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.condition, Condition::Ok);
         ASSERT_TRUE(r.code);
         EXPECT_EQ(r.code->destUids.list(10).value(), std::vector<uint32_t>{6});
       }},
      {"unquoted name beginning with a tilde", "* LIST () \"/\" ~/Mail/foo\r\n",
       [](const Response& r) {
         auto l = dataOf<ListData>(r);
         // A tilde starts a literal when a brace follows it, as in the last case of this table;
         // here it is the first character of the name.
         EXPECT_EQ(l.name, "~/Mail/foo");
         EXPECT_EQ(l.delimiter, "/");
       }},
      {"blank before the end of LIST attributes", "* LIST (\\HasNoChildren ) \".\" INBOX.Sent\r\n",
       [](const Response& r) {
         auto l = dataOf<ListData>(r);
         EXPECT_EQ(l.attributes, std::vector<std::string>{"\\HasNoChildren"});
         EXPECT_EQ(l.name, "INBOX.Sent");
       }},
      {"blank before the end of a STATUS list", "* STATUS INBOX (MESSAGES 3 UIDNEXT 8 )\r\n",
       [](const Response& r) {
         auto st = dataOf<StatusData>(r);
         EXPECT_EQ(st.messages, 3u);
         EXPECT_EQ(st.uidNext, 8u);
       }},
      {"a tilde before a brace is still a literal", "* LIST () \"/\" ~{3}\r\nabc\r\n",
       [](const Response& r) { EXPECT_EQ(dataOf<ListData>(r).name, "abc"); }},
  };
  for (const auto& c : cases) {
    // Puts the case name on failures raised inside the lambda, which knows nothing of it.
    SCOPED_TRACE(c.name);
    c.check(parseOne(c.raw));
  }
}

TEST(MalformedResponses, AreProtocolViolations) {
  // The numbers lie just past their range: 4294967296 is 2^32 and 9223372036854775808 is 2^63. Two
  // blanks before a closing parenthesis are refused although one is tolerated, and the {10}
  // literal has just 8 bytes after it.
  for (const char* bad : {
           "* 4294967296 EXISTS\r\n",                       // message number overflows
           "* 1 FETCH (UID 4294967296)\r\n",                // UID overflows
           "* 1 FETCH (MODSEQ (9223372036854775808))\r\n",  // modseq overflows
           "* OK [UIDNEXT 99999999999] x\r\n",
           "* OK [COPYUID 1 0:5 1:6] x\r\n",
           "* 1 FETCH (UID 1\r\n",  // unterminated list
           "* 1 FETCH (FLAGS (\\Seen) UID)\r\n",
           "* LIST (\\Noselect \"/\" x\r\n",
           "* STATUS x (MESSAGES abc)\r\n",
           "* 1 FETCH (BODY[] \"unterminated)\r\n",
           "* 1 FETCH (BODY[] {10}\r\nshort)\r\n",
           "* 1 FETCH (MODSEQ (-))\r\n",
           "* 1 FETCH (UID 1  )\r\n",
           "* FLAGS (\\Seen\\Draft)\r\n",
           "a1 MAYBE fine\r\n",
           " OK\r\n",
           "*\r\n",
       }) {
    auto r = parseResponse(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().is(kProtocolViolation)) << bad;
    }
  }
}

TEST(MalformedResponses, DeepNestingIsRefusedNotRecursedInto) {
  // The parentheses balance, so depth is what makes this input unacceptable. A parser that
  // recursed once per level could run out of stack here.
  std::string deep = "* 1 FETCH (BODYSTRUCTURE " + std::string(100000, '(') + std::string(100000, ')') + ")\r\n";
  auto r = parseResponse(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kProtocolViolation));
}

TEST(IncrementalParser, AssemblesResponsesFedOneByteAtATime) {
  // The five literal bytes are "ab", a line break and "c", so that break must not end the
  // response. The last line ends in a literal of zero bytes, so the response is complete only at
  // the second line break.
  std::string stream =
      "* 1 FETCH (UID 9 BODY[] {5}\r\nab\r\nc)\r\n"
      "* 2 EXISTS\r\n"
      "a1 OK {0}\r\n\r\n";
  ResponseParser p;
  std::vector<Response> got;
  for (char ch : stream) {
    p.feed(std::string_view(&ch, 1));
    while (true) {
      auto r = p.next();
      ASSERT_TRUE(r) << r.error().text();
      // A successful result with an empty optional means that more bytes are needed.
      if (!*r) break;
      got.push_back(std::move(**r));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(dataOf<FetchData>(got[0]).sections.at(0).bytes, "ab\r\nc");
  EXPECT_EQ(dataOf<MessageCountData>(got[1]).number, 2u);
  EXPECT_EQ(got[2].kind, ResponseKind::Tagged);
  EXPECT_EQ(p.buffered(), 0u);
}

struct LimitCase {
  const char* name;
  std::string input;
  ParserLimits limits;
  bool ok;
};

TEST(IncrementalParser, LimitsAreCheckedBeforeBuffering) {
  // The line limit is 64 bytes, one literal may have 10, and all literals of a response 15
  // together. Two literals of 10 and 6 are each allowed but make 16. The refused literals are cut
  // off right after their announced size, so the refusal cannot depend on their bytes arriving.
  ParserLimits small{.maxLineBytes = 64, .maxLiteralBytes = 10, .maxLiteralTotal = 15};
  std::vector<LimitCase> cases = {
      {"literal at the limit", "* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n", small, true},
      {"literal one byte over", "* 1 FETCH (BODY[] {11}\r\n", small, false},
      {"non-synchronising literal over", "* 1 FETCH (BODY[] {11+}\r\n", small, false},
      {"two literals over the total", "* 1 FETCH (BODY[1] {10}\r\n0123456789 BODY[2] {6}\r\n", small, false},
      {"huge announced literal", "* 1 FETCH (BODY[] {9223372036854775807}\r\n", small, false},
      {"line without a line break", std::string(65, 'x'), small, false},
      {"long line", "* OK " + std::string(70, 'y') + "\r\n", small, false},
  };
  for (auto& c : cases) {
    ResponseParser p(c.limits);
    p.feed(c.input);
    auto r = p.next();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(kLimitExceeded)) << c.name;
      EXPECT_EQ(r.error().text(), "message exceeds the local safety limit");
      EXPECT_EQ(p.buffered(), 0u) << c.name;  // nothing kept after the failure
      EXPECT_FALSE(p.next()) << c.name;       // the stream stays failed
    }
  }
}

TEST(IncrementalParser, OverflowingLiteralSizeIsAnError) {
  ResponseParser p;
  // This size does not fit 64 bits, so it is an unreadable number and a protocol violation. The
  // huge size in the limits table does fit and is reported as a limit instead.
  p.feed("* 1 FETCH (BODY[] {99999999999999999999}\r\n");
  auto r = p.next();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kProtocolViolation));
}

TEST(IncrementalParser, UnreadableUntaggedDataIsSkippedButAnUnreadableTaggedAnswerIsNot) {
  ResponseParser p;
  // The first three lines are broken by a UID, a message number and a non-numeric UID, and next()
  // passes over them to 3 EXISTS. The literal's four bytes are "ab)c", so its parenthesis does not
  // close the list.
  p.feed("* 1 FETCH (UID 4294967296)\r\n"
         "* 99999999999 EXISTS\r\n"
         "* 2 FETCH (BODY[] {4}\r\nab)c UID x)\r\n"  // the literal is counted, so its end is known
         "* 3 EXISTS\r\n"
         "a1 OK [UIDNEXT 99999999999] done\r\n");
  auto first = p.next();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  EXPECT_EQ(dataOf<MessageCountData>(**first).number, 3u);
  // A tagged answer settles a command, so it is reported as an error rather than dropped, and the
  // parser stays failed afterwards.
  auto tagged = p.next();
  ASSERT_FALSE(tagged);
  EXPECT_TRUE(tagged.error().is(kProtocolViolation));
  EXPECT_FALSE(p.next());
}
