// Composing messages: the checks in their order with their sentences, the header fields, reply
// references, forwarded attachments, and attempts to smuggle header lines through subjects,
// names and file names. Every composed message is read back by our own parser and by Python's
// email package, and both must see what the user wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>

#include "core/mime/parse_message.hpp"
#include "sync/compose/compose.hpp"
#include "sync/compose/header_text.hpp"
#include "sync/compose/mime_writer.hpp"
#include "mail_fixture.hpp"

namespace velmora {
namespace {

using testing::addAccount;
using testing::addMailbox;
using testing::kAccount;
using testing::receive;

// Each digest byte becomes exactly two lower-case hex digits, so 0x0a gives "0a" and the result
// always has 64 characters. Both parsers' attachment contents are compared in this form.
std::string sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Drops a CR only when an LF follows, so "a\r\nb\rc" becomes "a\nb\rc". A stray CR is kept on
// purpose: it then shows up as a difference from the wanted body.
std::string lf(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Runs Python's email package over the messages; one JSON object per message.
std::vector<nlohmann::json> pythonReads(const std::vector<std::string>& raws) {
  // Declared first so that it is destroyed last: the pipe below is closed, which waits for Python
  // to end, before this directory and the message files in it are removed.
  testing::MailStore dir;  // only for a private temporary directory
  std::vector<std::string> files;
  // One process reads the whole batch. The file names follow in the order of raws, and callers
  // match result i to message i by that order.
  std::string command = std::string(PYTHON) + " " + PARSE_BACK;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    auto path = (dir.path / fmt::format("m{}.eml", i)).string();
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before Python starts. Binary mode keeps the CRLF line ends exactly as composed.
    std::ofstream(path, std::ios::binary) << raws[i];
    command += " " + path;
  }
  std::vector<nlohmann::json> out;
  // pclose serves as the deleter, so each return path closes the pipe. Its exit status isn't
  // looked at; a script that stops early is noticed by the count of objects at the end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  EXPECT_TRUE(pipe);
  // The function returns a value, so a fatal ASSERT can't be used here. The check above only
  // records the failure, and this return keeps fread away from a null pipe.
  if (!pipe) return out;
  std::string text;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) text.append(buf, n);
  // Splits the output at line feeds and parses each piece. A last line without a line feed still
  // counts: nl becomes text.size() and start moves past the end. A final line feed adds no empty
  // piece, which parse would reject with an exception.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  // Prints the raw output on a mismatch, which shows what Python managed to say. Callers repeat
  // this check with ASSERT_EQ before they index the result.
  EXPECT_EQ(out.size(), raws.size()) << text;
  return out;
}

// The common form into which both parsers' addresses are brought, so one wanted list can be
// compared with either. The name is empty when the field gave only an address.
struct Seen {
  std::string name, email;
  bool operator==(const Seen&) const = default;
};
// Lets a failed comparison print readable addresses instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Seen& s) { return o << s.name << " <" << s.email << ">"; }

std::vector<Seen> seen(const std::vector<Address>& list) {
  std::vector<Seen> out;
  // Our parser names an address by itself when the field gives no name.
  for (const auto& a : list) out.push_back({a.Name == a.Email ? "" : a.Name, a.Email});
  return out;
}
// The JSON counterpart takes the name as it is, because the script's output is expected to have an
// empty name already when the field gives none.
std::vector<Seen> seen(const nlohmann::json& list) {
  std::vector<Seen> out;
  for (const auto& a : list) out.push_back({a["name"], a["email"]});
  return out;
}

// The tests fill this by position, so the order of the members matters. The size is compared with
// our parser only; for Python's reading the hash covers the content.
struct WantAttachment {
  std::string name, type, sha256;
  std::size_t size;
};

// What a composed message must read back as.
struct Want {
  // Subjects are wanted in decoded form, with control characters already turned into spaces.
  std::string subject;
  std::vector<Seen> from, to, cc;
  std::string body;  // with LF line ends
  // Identifiers without angle brackets, in header order. The last one is also what In-Reply-To
  // must hold.
  std::vector<std::string> references;
  std::vector<WantAttachment> attachments;
};

// Each test gets a new fixture and with it an empty store of its own, so messages received in one
// test can't join a thread in another.
class ComposeTest : public ::testing::Test {
 protected:
  // Four senders, each for its own purpose: the usual one, one whose name is just its address, one
  // whose name contains a line break and a Bcc line, and one whose provider is "demo", which may
  // not send. Only the usual account gets mailboxes, so received messages go there.
  void SetUp() override {
    addAccount(store(), kAccount, "Ann Example", "ann@example.com");
    addAccount(store(), "acc-plain", "bob@example.org", "bob@example.org");
    addAccount(store(), "acc-evil", "Eve\r\nBcc: spy@example.net", "eve@example.net");
    addAccount(store(), "acc-demo", "Demo", "demo@example.com", "demo");
    inbox_ = addMailbox(store(), kAccount, "INBOX", "inbox");
    drafts_ = addMailbox(store(), kAccount, "Drafts", "drafts");
  }
  Store& store() { return *dir_.store; }
  // Composes with the current time. With draftMode set, a message without recipients is accepted;
  // malformed addresses are refused in both modes.
  Result<Outgoing> compose(const Draft& d, bool draftMode = false) {
    return Compose(store(), std::chrono::system_clock::now(), draftMode, d);
  }

  // Checks one composed message against what it must read back as, through both parsers.
  void readsBack(const Outgoing& out, const Want& want, const nlohmann::json& py, const std::string& label) {
    // Adds the case's label to each failure below. A failed ASSERT leaves only this function, so
    // the remaining cases of a table are still checked.
    SCOPED_TRACE(label);
    for (std::size_t i = 0; i < out.Raw.size(); ++i) {
      // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
      // pass the test for being below 0x80.
      unsigned char c = out.Raw[i];
      ASSERT_TRUE(c < 0x80 && c != 0) << "8-bit byte at " << i;
      // LF must have a CR before it and CR must have an LF after it. Together the two checks rule
      // out lone line ends, which some mail software would treat as the start of a new header
      // line.
      if (c == '\n') {
        ASSERT_TRUE(i > 0 && out.Raw[i - 1] == '\r') << "bare LF at " << i;
      }
      if (c == '\r') {
        ASSERT_TRUE(i + 1 < out.Raw.size() && out.Raw[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    // No line longer than the 78 characters mail should keep to.
    for (std::size_t start = 0, end; start < out.Raw.size(); start = end + 2) {
      // The length leaves out the CRLF itself. A last line without one runs to the end of the
      // text, and the following step of two then passes the size and ends the loop.
      end = out.Raw.find("\r\n", start);
      if (end == std::string::npos) end = out.Raw.size();
      EXPECT_LE(end - start, 78u) << out.Raw.substr(start, end - start);
    }
    auto ours = parseMessage(out.Raw, std::chrono::system_clock::now());
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(py["defects"].size(), 0u) << py["defects"].dump();
    // Exactly the fields the writer means to write: nothing smuggled in through a value.
    std::vector<std::string> fields = py["fields"];
    // Bcc is missing from this list, so a smuggled one fails the membership check. Fields may be
    // absent; only the places of the first and the last one are fixed.
    std::vector<std::string> allowed = {"MIME-Version", "Content-Transfer-Encoding", "Content-Type", "References",
                                        "In-Reply-To",  "Message-ID",                "Date",         "Subject",
                                        "Cc",           "To",                        "From"};
    for (const auto& f : fields) EXPECT_NE(std::find(allowed.begin(), allowed.end(), f), allowed.end()) << f;
    EXPECT_EQ(fields.back(), "From");
    EXPECT_EQ(fields.front(), "MIME-Version");

    EXPECT_EQ(ours->subject, want.subject);
    EXPECT_EQ(py["subject"], want.subject);
    // Our parser gives a single sender while Python gives a list, so the sender is wrapped to
    // compare both with the same wanted value.
    EXPECT_EQ(seen(std::vector<Address>{ours->sender}), want.from);
    EXPECT_EQ(seen(py["from"]), want.from);
    EXPECT_EQ(seen(ours->to), want.to);
    EXPECT_EQ(seen(py["to"]), want.to);
    EXPECT_EQ(seen(ours->cc), want.cc);
    EXPECT_EQ(seen(py["cc"]), want.cc);
    // Our parser drops the blank lines at the end of a body; Python keeps every byte.
    std::string trimmed = want.body;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    // For "See you at noon.\n" our parser must give the text without the line feed, while Python
    // must give it with it. Comparing both shows that the writer kept the final line end even
    // though our own reading hides it.
    EXPECT_EQ(lf(ours->body), trimmed);
    EXPECT_EQ(lf(py["body"].get<std::string>()), want.body);
    EXPECT_EQ(py["messageId"], "<" + ours->messageId + ">");
    // The part before the @ is 26 characters of the lower-case base32 alphabet, which needs no
    // quoting in a header. The part after it must be a plain domain.
    EXPECT_TRUE(std::regex_match(ours->messageId, std::regex("[a-z2-7]{26}@[a-z.]+"))) << ours->messageId;

    std::string refs;
    for (const auto& r : want.references) refs += (refs.empty() ? "<" : " <") + r + ">";
    EXPECT_EQ(py["references"], refs);
    EXPECT_EQ(py["inReplyTo"], want.references.empty() ? "" : "<" + want.references.back() + ">");
    EXPECT_EQ(ours->references, want.references);

    // Fatal checks, because the loop below indexes both lists by the wanted count.
    ASSERT_EQ(ours->attachments.size(), want.attachments.size());
    ASSERT_EQ(py["attachments"].size(), want.attachments.size());
    for (std::size_t i = 0; i < want.attachments.size(); ++i) {
      const auto& w = want.attachments[i];
      EXPECT_EQ(ours->attachments[i].Name, w.name);
      EXPECT_EQ(ours->attachments[i].Type, w.type);
      EXPECT_EQ(static_cast<std::size_t>(ours->attachments[i].Size), w.size);
      EXPECT_EQ(sha256Hex(ours->attachmentContents[i]), w.sha256);
      EXPECT_EQ(py["attachments"][i]["name"], w.name);
      EXPECT_EQ(py["attachments"][i]["type"], w.type);
      EXPECT_EQ(py["attachments"][i]["sha256"], w.sha256);
    }
  }

  testing::MailStore dir_;
  // Store ids of the two mailboxes, as receive takes them; they are not server paths.
  std::string inbox_, drafts_;
};

// The label names the case in failure messages and, for one case below, also decides the mode it
// is composed in.
struct Case {
  const char* label;
  Draft draft;
  Want want;
};

// The sender each message from the usual account must show.
const Seen kAnn{"Ann Example", "ann@example.com"};

TEST_F(ComposeTest, MessagesReadBackAsWritten) {
  // "word0 word1 ... word29 end" comes to 203 characters, so the header has to be folded.
  // Unfolding must give back the single spaces exactly.
  std::string longSubject;
  for (int i = 0; i < 30; ++i) longSubject += fmt::format("word{} ", i);
  longSubject += "end";
  // One round is 34 bytes of UTF-8 and mixes characters of one, two, three and four bytes. Twelve
  // rounds need many encoded words, and a cut in the middle of a character would not read back.
  std::string longUnicode;
  for (int i = 0; i < 12; ++i) longUnicode += "Gr\u00fc\u00dfe aus K\u00f6ln \u2013 \u6771\u4eac \U0001F389 ";
  longUnicode += "Ende";
  // Far beyond the 78 characters of a line and without a space to break at, so only the body's
  // transfer encoding can split it.
  std::string longLine(300, 'x');
  // A draft lists account, To, Cc, subject and body first. Each control character in a header
  // value becomes one space: "Hello\r\nBcc:" turns into "Hello  Bcc:" with two spaces, and
  // "\r\n\r\n" into four. The subject with a NUL needs its explicit length of 9, since a plain
  // literal would end at the NUL. Its pieces are written as separate literals because "\x01c"
  // would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"plain",
       {kAccount, "bob@example.org", "", "Lunch", "See you at noon.\n", "", "", ""},
       {"Lunch", {kAnn}, {{"", "bob@example.org"}}, {}, "See you at noon.\n", {}, {}}},
      {"non-ASCII subject and body",
       {kAccount, "Zo\u00eb <zoe@example.com>", "", "Gr\u00fc\u00dfe \u2013 caf\u00e9 \U0001F600",
        "Sch\u00f6ne Gr\u00fc\u00dfe,\nZo\u00eb", "", "", ""},
       {"Gr\u00fc\u00dfe \u2013 caf\u00e9 \U0001F600",
        {kAnn},
        {{"Zo\u00eb", "zoe@example.com"}},
        {},
        "Sch\u00f6ne Gr\u00fc\u00dfe,\nZo\u00eb",
        {},
        {}}},
      {"long non-ASCII subject over many encoded words",
       {kAccount, "bob@example.org", "", longUnicode, "x", "", "", ""},
       {longUnicode, {kAnn}, {{"", "bob@example.org"}}, {}, "x", {}, {}}},
      {"long ASCII subject folded",
       {kAccount, "bob@example.org", "", longSubject, "x", "", "", ""},
       {longSubject, {kAnn}, {{"", "bob@example.org"}}, {}, "x", {}, {}}},
      {"subject that looks like an encoded word",
       {kAccount, "bob@example.org", "", "=?utf-8?q?hidden?= and ?= =?", "x", "", "", ""},
       {"=?utf-8?q?hidden?= and ?= =?", {kAnn}, {{"", "bob@example.org"}}, {}, "x", {}, {}}},
      {"header injection through the subject",
       {kAccount, "bob@example.org", "", "Hello\r\nBcc: spy@example.net\r\n\r\nbody", "x", "", "", ""},
       {"Hello  Bcc: spy@example.net    body", {kAnn}, {{"", "bob@example.org"}}, {}, "x", {}, {}}},
      {"other controls in the subject",
       {kAccount, "bob@example.org", "", std::string("a\tb\x01" "c\x7f" "d\0e", 9), "x", "", "", ""},
       {"a b c d e", {kAnn}, {{"", "bob@example.org"}}, {}, "x", {}, {}}},
      {"header injection through the account's name",
       {"acc-evil", "bob@example.org", "", "Hi", "x", "", "", ""},
       {"Hi", {{"Eve  Bcc: spy@example.net", "eve@example.net"}}, {{"", "bob@example.org"}}, {}, "x", {}, {}}},
      {"account named by its address",
       {"acc-plain", "ann@example.com", "", "Hi", "x", "", "", ""},
       {"Hi", {{"", "bob@example.org"}}, {{"", "ann@example.com"}}, {}, "x", {}, {}}},
      {"names with specials, encoded words and UTF-8",
       {kAccount,
        "\"Smith, John\" <john@example.com>, =?utf-8?q?Zo=C3=AB?= <zoe@example.com>",
        "\"Quote \\\"Q\\\"\" <q@example.com>, J. R. <jr@example.com>, \u00c5sa <asa@example.com>",
        "Names", "x", "", "", ""},
       {"Names",
        {kAnn},
        {{"Smith, John", "john@example.com"}, {"Zo\u00eb", "zoe@example.com"}},
        {{"Quote \"Q\"", "q@example.com"}, {"J. R.", "jr@example.com"}, {"\u00c5sa", "asa@example.com"}},
        "x",
        {},
        {}}},
      {"body with mixed line ends, trailing blanks, long lines, dots and equals signs",
       {kAccount, "bob@example.org", "", "Body",
        "one\r\ntwo\nthree  \n\t\n.\n.. dots\n=3D not an escape\n" + longLine + "\n\u00fcber " + longLine + "\r\n",
        "", "", ""},
       {"Body",
        {kAnn},
        {{"", "bob@example.org"}},
        {},
        "one\ntwo\nthree  \n\t\n.\n.. dots\n=3D not an escape\n" + longLine + "\n\u00fcber " + longLine + "\n",
        {},
        {}}},
      {"a draft without recipients",
       {kAccount, "", "", "Later", "", "", "", ""},
       {"Later", {kAnn}, {}, {}, "", {}, {}}},
  };
  std::vector<Outgoing> outs;
  std::vector<std::string> raws;
  for (const auto& c : cases) {
    // The mode hangs on the label's exact text. If the label is renamed here or in the table but
    // not in both, that case is refused for having no recipient.
    auto out = compose(c.draft, std::string(c.label) == "a draft without recipients");
    ASSERT_TRUE(out) << c.label << ": " << out.error().text();
    outs.push_back(*out);
    raws.push_back(out->Raw);
  }
  // All messages are composed first so that Python starts only once. outs, raws and py share the
  // index of cases.
  auto py = pythonReads(raws);
  ASSERT_EQ(py.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) readsBack(outs[i], cases[i].want, py[i], cases[i].label);
}

TEST_F(ComposeTest, EnvelopeAndHeaderShape) {
  // Bob is in both To and Cc, once with a name and once without, which shows that the envelope
  // holds bare addresses and doesn't merge repeats.
  Draft d{kAccount, "Bob <bob@example.org>, carol@example.org", "bob@example.org", "Hi", "x", "", "", ""};
  auto out = compose(d);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->From, "ann@example.com");
  // To then Cc, duplicates kept.
  EXPECT_EQ(out->Recipients, (std::vector<std::string>{"bob@example.org", "carol@example.org", "bob@example.org"}));
  // Cut before the blank line, so the last field has no CRLF of its own. That is why the check for
  // From looks at the very end of the text.
  std::string head = out->Raw.substr(0, out->Raw.find("\r\n\r\n"));
  // A message without attachments is a single quoted-printable text part, with no multipart
  // wrapper, and these three fields open it in this order.
  EXPECT_TRUE(std::regex_search(head, std::regex("^MIME-Version: 1\\.0\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                                                 "Content-Type: text/plain; charset=utf-8\r\n")))
      << head;
  EXPECT_TRUE(std::regex_search(
      head, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{1,2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
                       "Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n")))
      << head;
  EXPECT_TRUE(std::regex_search(head, std::regex("\r\nMessage-ID: <[a-z2-7]{26}@example\\.com>\r\n"))) << head;
  EXPECT_TRUE(head.ends_with("\r\nFrom: Ann Example <ann@example.com>")) << head;
  // Two messages never share an identifier.
  auto again = compose(d);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Raw.substr(again->Raw.find("Message-ID")), out->Raw.substr(out->Raw.find("Message-ID")));
}

TEST(ComposeDate, IsTheRfc5322FormWithAnOffset) {
  // 2026-03-01 08:05:09 UTC, shown in the zone of the machine; the offset says which.
  auto t = std::chrono::system_clock::from_time_t(1772352309);
  std::string v = compose::dateValue(t);
  EXPECT_TRUE(std::regex_match(v, std::regex("Sun, 1 Mar 2026 \\d\\d:\\d\\d:09 [+-]\\d{4}"))) << v;
  // The second argument is empty, so a match with t can only come from the field itself: the local
  // time and the offset must together give the same instant.
  auto parsed = parseMessage("Date: " + v + "\r\nMessage-ID: <a@b>\r\n\r\nx", {});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->date, t);
}

// A draft that must be refused. An empty sentence stands for kItemNotFound, any other text for a
// kProblem with exactly that wording.
struct Refusal {
  const char* label;
  Draft draft;
  bool draftMode;
  const char* sentence;  // empty: not found
};

TEST_F(ComposeTest, ChecksRunInOrderWithTheirSentences) {
  // Several drafts are wrong in more than one way, which is what proves the order: the demo draft
  // also has the bad address "bob", and the To case has a bad Cc as well. "acc-composer/" begins
  // with the characters of "acc-compose", so comparing the account id without its slash would let
  // it through. The empty group is valid address syntax that yields no address.
  const Refusal cases[] = {
      {"unknown account", {"acc-nobody", "bob", "", "", "", "", "", ""}, false, ""},
      {"demo account before addresses", {"acc-demo", "bob", "", "", "", "", "", ""}, false,
       "Demo accounts can't send mail."},
      {"To before Cc", {kAccount, "bob", "carol", "", "", "", "", ""}, false, "Check the address \u201cbob\u201d."},
      {"Cc", {kAccount, "bob@example.org", "carol", "", "", "", "", ""}, false,
       "Check the address \u201ccarol\u201d."},
      {"addresses even in drafts", {kAccount, "bob", "", "", "", "", "", ""}, true,
       "Check the address \u201cbob\u201d."},
      {"no recipient", {kAccount, " ", "", "Hi", "x", "", "", ""}, false, "Add at least one recipient."},
      {"empty group is no recipient", {kAccount, "undisclosed-recipients:;", "", "Hi", "x", "", "", ""}, false,
       "Add at least one recipient."},
      {"forward from another account", {kAccount, "bob@example.org", "", "", "", "", "", "acc-plain/x@example.org"},
       false, "Forward from the account the message is in."},
      {"forward from a look-alike account id",
       {kAccount, "bob@example.org", "", "", "", "", "", "acc-composer/x@example.org"}, false,
       "Forward from the account the message is in."},
      {"forward of an unknown message", {kAccount, "bob@example.org", "", "", "", "", "", "acc-compose/x@example.org"},
       false, ""},
  };
  for (const auto& c : cases) {
    auto out = compose(c.draft, c.draftMode);
    ASSERT_FALSE(out) << c.label;
    // Tests the first character, which is the terminating zero for an empty sentence.
    if (*c.sentence) {
      EXPECT_TRUE(out.error().is(kProblem)) << c.label << ": " << out.error().text();
      EXPECT_EQ(out.error().text(), c.sentence) << c.label;
    } else {
      EXPECT_TRUE(out.error().is(kItemNotFound)) << c.label << ": " << out.error().text();
    }
  }
}

// A received message with attachments: a report, an inline image the HTML shows, and files
// whose names try to break out of their parameter.
std::string receivedWithAttachments() {
  // The store lists five attachments from this, in order: the logo, report.pdf, the non-ASCII
  // name, the name with specials and the long name. The fourth decodes to a quote, a backslash,
  // ".txt", a CRLF and a Bcc line. The image sits in the inner multipart/related next to the HTML
  // that refers to it by its Content-ID.
  return "From: Carol <carol@example.org>\r\n"
         "To: ann@example.com\r\n"
         "Subject: Files\r\n"
         "Message-ID: <files@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\n"
         "Content-Type: multipart/related; boundary=\"b2\"\r\n\r\n"
         "--b2\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n"
         "<p>See <img src=\"cid:logo@example.org\"></p>\r\n"
         "--b2\r\n"
         "Content-Type: image/png\r\n"
         "Content-ID: <logo@example.org>\r\n"
         "Content-Disposition: inline; filename=\"logo.png\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n"
         "iVBORw0KGgo=\r\n"
         "--b2--\r\n"
         "--b1\r\n"
         "Content-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n"
         "JVBERi0xLjQKJcOkw7zDtsOfCg==\r\n"
         "--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Disposition: attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe%20%E2%80%93%20%E6%9D%B1%E4%BA%AC.txt\r\n\r\n"
         "hello\r\n"
         "--b1\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename*=utf-8''a%22%5C.txt%0D%0ABcc%3A%20spy%40example.net\r\n\r\n"
         "quoted\r\n"
         "--b1\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename*=utf-8''"
         "a-very-long-file-name-that-goes-on-and-on-and-on-and-on-and-on-and-on-and-on-and-on.bin\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n"
         "AAECAwQFBgcICQoLDA0ODw==\r\n"
         "--b1--\r\n";
}

TEST_F(ComposeTest, ForwardsCarryTheOriginalsAttachmentsButNotItsInlineImages) {
  receive(store(), kAccount, inbox_, 1, receivedWithAttachments());
  // A stored message's id is the account id, a slash and the Message-ID without its brackets.
  auto original = store().attachments("acc-compose/files@example.org");
  ASSERT_TRUE(original) << original.error().text();
  ASSERT_EQ(original->size(), 5u);
  std::vector<WantAttachment> want;
  for (const auto& a : *original) {
    // The logo is shown by the HTML of the original, and a plain-text forward has no place for it.
    // That leaves four of the five.
    if (a.Inline) continue;
    auto bytes = store().File(a.Hash);
    ASSERT_TRUE(bytes);
    // Hash and size come from the cached bytes, so the forward is measured against what the store
    // holds. The name is blanked the same way as the header text.
    want.push_back({compose::blankControls(a.Name), a.Type, sha256Hex(*bytes), bytes->size()});
  }
  ASSERT_EQ(want.size(), 4u);
  // The wanted names were made with blankControls itself, so this literal pins its result: CR and
  // LF become two spaces while the quote and the backslash stay.
  EXPECT_EQ(want[2].name, "a\"\\.txt  Bcc: spy@example.net");

  Draft d{kAccount, "bob@example.org", "", "Fwd: Files", "Here they are.", "", "", "acc-compose/files@example.org"};
  auto out = compose(d);
  ASSERT_TRUE(out) << out.error().text();
  // "=_" can't occur in valid quoted-printable, where "=" is followed by hex digits or a line end,
  // nor in base64. A boundary that starts with it therefore can't be met inside an encoded part.
  EXPECT_NE(out->Raw.find("Content-Type: multipart/mixed; boundary=\"=_"), std::string::npos);
  EXPECT_NE(out->Raw.find("Content-Disposition: inline\r\n"), std::string::npos);
  auto py = pythonReads({out->Raw});
  ASSERT_EQ(py.size(), 1u);
  readsBack(*out, {"Fwd: Files", {kAnn}, {{"", "bob@example.org"}}, {}, "Here they are.", {}, want}, py[0], "forward");
}

TEST_F(ComposeTest, ForwardFailsNamingAnAttachmentThatIsNoLongerCached) {
  receive(store(), kAccount, inbox_, 1, receivedWithAttachments());
  auto original = store().attachments("acc-compose/files@example.org");
  ASSERT_TRUE(original);
  std::error_code ec;
  // Index 1 is report.pdf, as the inline logo comes first. Only the cached bytes go; the store
  // still lists the attachment, so composing finds its name but not its content.
  std::filesystem::remove(store().files() / (*original)[1].Hash, ec);
  ASSERT_FALSE(ec) << ec.message();
  Draft d{kAccount, "bob@example.org", "", "Fwd", "", "", "", "acc-compose/files@example.org"};
  auto out = compose(d);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Velmora doesn't have \u201creport.pdf\u201d any more, so it can't be forwarded.");
}

// id is given bare and gets its brackets here, while refs must bring its own. Leaving either empty
// omits the whole field, which is how a message without a Message-ID is made.
std::string received(const std::string& id, const std::string& refs, const std::string& date) {
  std::string head = "From: Carol <carol@example.org>\r\nTo: ann@example.com\r\nSubject: Plans\r\nDate: " + date + "\r\n";
  if (!id.empty()) head += "Message-ID: <" + id + ">\r\n";
  if (!refs.empty()) head += "References: " + refs + "\r\n";
  return head + "\r\nbody\r\n";
}

// threadKey is the thread's id without the account prefix. want is the root followed by the newest
// usable message, or just the root when there is no second identifier to add.
struct ReplyCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> messages;  // (raw, mailbox role)
  std::string threadKey;
  std::vector<std::string> want;
};

TEST_F(ComposeTest, RepliesReferToTheRootAndTheNewestMessageThatIsNotADraft) {
  // In the first case the draft of 12:00 is the newest but is passed over, so r2 from 11:00
  // follows the root. A root that is also the newest is named once. Without a Message-ID, only the
  // thread's key t0 from References is left. In the last case the newest identifier has a
  // non-ASCII letter, so it is dropped and the reply still refers to u1.
  const std::vector<ReplyCase> cases = {
      {"root and newest reply",
       {{received("r1@example.org", "", "Mon, 2 Mar 2026 10:00:00 +0000"), "inbox"},
        {received("r2@example.org", "<r1@example.org>", "Mon, 2 Mar 2026 11:00:00 +0000"), "inbox"},
        {received("draft@example.com", "<r1@example.org> <r2@example.org>", "Mon, 2 Mar 2026 12:00:00 +0000"),
         "drafts"}},
       "r1@example.org",
       {"r1@example.org", "r2@example.org"}},
      {"the newest message is the root",
       {{received("s1@example.org", "", "Mon, 2 Mar 2026 10:00:00 +0000"), "inbox"}},
       "s1@example.org",
       {"s1@example.org"}},
      {"no message has a Message-ID",
       {{received("", "<t0@example.org>", "Mon, 2 Mar 2026 10:00:00 +0000"), "inbox"}},
       "t0@example.org",
       {"t0@example.org"}},
      {"an identifier that is not plain message-id text is left out",
       {{received("u1@example.org", "", "Mon, 2 Mar 2026 10:00:00 +0000"), "inbox"},
        {received("j\u00f6rg@example.org", "<u1@example.org>", "Mon, 2 Mar 2026 11:00:00 +0000"), "inbox"}},
       "u1@example.org",
       {"u1@example.org"}},
  };
  // Counts on across the cases because they share one store and its mailboxes, where a UID must
  // not be used twice. Different root identifiers keep their threads apart.
  std::uint32_t uid = 1;
  std::vector<Outgoing> outs;
  std::vector<std::string> raws;
  for (const auto& c : cases) {
    // The role picks the mailbox, and the mailbox is what makes a received message a draft.
    for (const auto& [raw, role] : c.messages) receive(store(), kAccount, role == "drafts" ? drafts_ : inbox_, uid++, raw);
    Draft d{kAccount, "carol@example.org", "", "Re: Plans", "Yes.", std::string(kAccount) + "/" + c.threadKey, "", ""};
    auto out = compose(d);
    ASSERT_TRUE(out) << c.label << ": " << out.error().text();
    outs.push_back(*out);
    raws.push_back(out->Raw);
  }
  auto py = pythonReads(raws);
  ASSERT_EQ(py.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    readsBack(outs[i], {"Re: Plans", {kAnn}, {{"", "carol@example.org"}}, {}, "Yes.", cases[i].want, {}}, py[i],
              cases[i].label);
}

TEST_F(ComposeTest, AThreadIdThatIsNotAMessageIdAddsNoReplyFields) {
  // If this id were copied into References, ">" would close the identifier and the CRLF would
  // start a Bcc line. The message must still be composed, just without reply fields.
  Draft d{kAccount, "carol@example.org", "", "Re", "x", std::string(kAccount) + "/x>\r\nBcc: spy@example.net", "", ""};
  auto out = compose(d);
  ASSERT_TRUE(out) << out.error().text();
  auto py = pythonReads({out->Raw});
  ASSERT_EQ(py.size(), 1u);
  // The empty list of references demands that both reply fields read as empty, and the check of
  // allowed fields would catch the Bcc.
  readsBack(*out, {"Re", {kAnn}, {{"", "carol@example.org"}}, {}, "x", {}, {}}, py[0], "crafted thread id");
}

}  // namespace
}  // namespace velmora
