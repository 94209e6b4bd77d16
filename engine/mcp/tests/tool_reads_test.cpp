// The read tools and the prepare tools through the dispatcher: argument rules, counts, the cuts
// of bodies, subjects and address lists, the answer budget, and what the prepare tools file.
#include "core/store/store.hpp"
#include "mcp/tests/agent_fixture.hpp"
#include "mcp/tool_reads.hpp"

using namespace velmora;
using namespace velmora::agenttest;
using velmora::mailtest::incoming;
using velmora::mailtest::kAcc;
using velmora::mailtest::kDemo;

namespace {

// Each helper call stores one message, and the id it returns is the thread that message landed in.
// The fixture below it supplies the calls and counters.
class Reads : public AgentTest {
 protected:
  // The minute sets the message's date, so tests that check newest-first order must pass rising
  // values. The account and recipients default to the common case.
  std::string thread(const std::string& id, const std::string& subject, const std::string& body = "Hello",
                     int minute = 0, const std::string& account = kAcc, std::vector<std::string> to = {"me@example.com"}) {
    return add(incoming({.id = id, .subject = subject, .minute = minute, .to = std::move(to), .body = body}, account))
        .threadId;
  }
};

// The running index keeps the addresses distinct, so 60 recipients are 60 different people. With
// 300 name bytes, p0 comes to 3 + 300 + 12 = 315 bytes.
std::vector<std::string> people(int n, std::size_t nameBytes) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("p{}-{}@example.com", i, std::string(nameBytes, 'n')));
  return out;
}

}  // namespace

// A budget of zero or less gives an empty string, a budget at or above the size gives the text
// unchanged, and anything between must end on a whole character. For two euro signs and a budget
// of 5, the first takes 3 bytes and the second would reach 6, so one is kept.
TEST(Utf8SafePrefix, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    long long budget;
    std::string want;
  };
  const std::string e = "\xC3\xA9";  // é, two bytes
  // The last text is written as two literals because c and d are hex digits and would otherwise be
  // read as part of the \xFF escape. That byte starts no character, so the prefix ends at "ab"
  // although the budget of 4 has room left.
  for (const Case& c : std::vector<Case>{
           {"abc", 0, ""},
           {"abc", -5, ""},
           {"abc", 3, "abc"},
           {"abc", 10, "abc"},
           {"a" + e, 2, "a"},
           {"a" + e + "b", 3, "a" + e},
           {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
           {"ab\xFF" "cd", 4, "ab"},
       }) {
    EXPECT_EQ(utf8SafePrefix(c.text, c.budget), c.want) << c.text << " " << c.budget;
  }
}

// A tool that takes no arguments accepts nothing at all, null or an empty object, with blanks
// around them. A member, an array, a bare number or a second value after the object is refused.
TEST_F(Reads, ToolsWithoutArgumentsAcceptOnlyEmptyForms) {
  for (const char* args : {"", "{}", "null", "{ }", " {} "})
    EXPECT_EQ(value("list_accounts", args).size(), 2u) << args;
  for (const char* args : {"{\"x\":1}", "[]", "{} {}", "1"}) EXPECT_EQ(refusal("list_accounts", args), "invalid request");
  auto accounts = value("list_accounts", "{}");
  // The listing leaves out the sync member of an account.
  EXPECT_FALSE(accounts[0].contains("sync"));
  EXPECT_EQ(value("list_tasks", "").size(), 0u);
  EXPECT_EQ(refusal("list_tasks", "{\"limit\":1}"), "invalid request");
  // The empty form is no shortcut for a tool with a required member: search_emails needs its
  // query.
  EXPECT_EQ(refusal("search_emails", ""), "invalid request");
  // The blanks stand inside valid JSON and the query itself is fine, so the length of the
  // arguments is what gets this call refused.
  EXPECT_EQ(refusal("search_emails", "{\"query\":\"a\"" + std::string(32768, ' ') + "}"), "invalid request");
  EXPECT_EQ(refusal("search_emails", "{\"query\":1}"), "invalid request");
  // An unknown name gets a longer text than bad arguments do, though both begin alike.
  EXPECT_EQ(refusal("nope", "{}"), "invalid request: unknown MCP tool");
}

TEST_F(Reads, SearchHonoursItsLimitsAndReadsWordsLiterally) {
  // The minutes 0 to 24 make report 24 the newest of this account. With the demo thread at minute
  // 30, "quarterly" matches 26 threads over both accounts.
  for (int i = 0; i < 25; ++i) thread(fmt::format("s{}@x", i), fmt::format("quarterly report {}", i), "Hello", i);
  // The quotation marks test that a quote in the query is searched as text and not taken as search
  // syntax.
  thread("quote@x", "say \"hi\" there");
  thread("demo@x", "quarterly demo", "Hello", 30, kDemo);
  struct Case {
    std::string args;
    std::size_t count;  // results, or npos for a refusal
  };
  // No real result count can equal npos, so it can mark the refused rows in the same column.
  const auto refused = std::string::npos;
  // A missing limit and a limit of 0 both mean 20, 50 is the highest accepted value, and 51 and -1
  // are refused rather than clamped. "QUART" finds the same threads, so words match by their
  // beginning and without regard to case.
  for (const Case& c : std::vector<Case>{
           {R"({"query":"quarterly"})", 20},
           {R"({"query":"quarterly","limit":0})", 20},
           {R"({"query":"quarterly","limit":50})", 26},
           {R"({"query":"quarterly","limit":3})", 3},
           {R"({"query":"quarterly","accountId":"acc-demo"})", 1},
           {R"({"query":"QUART"})", 20},
           {R"({"query":"\"hi\""})", 1},
           {R"({"query":"nothing-like-this"})", 0},
           {R"({"query":"quarterly","limit":51})", refused},
           {R"({"query":"quarterly","limit":-1})", refused},
           {R"({"query":"   "})", refused},
           {R"({"query":"a","accountId":")" + std::string(257, 'a') + "\"}", refused},
           {R"({"query":")" + std::string(501, 'q') + "\"}", refused},
       }) {
    SCOPED_TRACE(c.args);
    if (c.count == refused) {
      EXPECT_EQ(refusal("search_emails", c.args), "invalid request");
      continue;
    }
    auto list = value("search_emails", c.args);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), c.count);
  }
  // Without an account id the search covers both accounts, so the demo thread of minute 30 comes
  // before report 24.
  auto newest = value("search_emails", R"({"query":"quarterly","limit":2})");
  EXPECT_EQ(newest[0]["subject"], "quarterly demo");
  EXPECT_EQ(newest[1]["subject"], "quarterly report 24");
}

// Two limits work together: 16000 bytes for one body and 40000 for the whole answer. Three bodies
// of 30000 therefore come back as 16000, 16000 and 8000, with the oldest getting what is left.
TEST_F(Reads, GetEmailGivesTheNewestFiveWithBoundedBodies) {
  std::string a = thread("a1@x", "Long", std::string(30000, 'a'), 1);
  // The reference to a1@x is what puts this message into the first one's thread.
  add(incoming({.id = "a2@x", .refs = {"a1@x"}, .subject = "Long", .minute = 2, .body = std::string(30000, 'b')}));
  add(incoming({.id = "a3@x", .refs = {"a1@x"}, .subject = "Long", .minute = 3, .body = std::string(30000, 'c')}));
  auto three = value("get_email", R"({"threadId":")" + a + "\"}");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["body"], std::string(16000, 'c'));
  EXPECT_EQ(three[1]["body"], std::string(16000, 'b'));
  EXPECT_EQ(three[2]["body"], std::string(8000, 'a'));
  EXPECT_EQ(three[0]["threadId"], a);

  // Six tiny bodies stay far below the byte limits, so here the limit of five messages decides,
  // and m0, the oldest, is the one left out.
  std::string six = thread("b0@x", "Six", "m0", 0);
  for (int i = 1; i < 6; ++i)
    add(incoming({.id = fmt::format("b{}@x", i), .refs = {"b0@x"}, .subject = "Six", .minute = i,
                  .body = fmt::format("m{}", i)}));
  auto five = value("get_email", R"({"threadId":")" + six + "\"}");
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["body"], "m5");
  EXPECT_EQ(five[4]["body"], "m1");

  // A multi-byte character across the 16000th byte is left out whole.
  std::string euro = "\xE2\x82\xAC";
  std::string m = thread("c@x", "Cut", std::string(15999, 'x') + euro + "tail");
  EXPECT_EQ(value("get_email", R"({"threadId":")" + m + "\"}")[0]["body"], std::string(15999, 'x'));

  // A thread of another account, an unknown thread and a message id outside the thread get the
  // same answer, so a caller cannot tell which of them it hit.
  std::string demo = thread("d@x", "Demo", "x", 0, kDemo);
  for (const std::string& args : {R"({"threadId":")" + demo + R"(","accountId":"acc-imap"})",
                                  std::string(R"({"threadId":"missing"})"),
                                  R"({"threadId":")" + a + R"(","messageId":"not-there"})"})
    EXPECT_EQ(refusal("get_email", args), "not found") << args;
  // These ids fail on their length, 0 and 2049 bytes, so they are invalid requests and not failed
  // lookups.
  for (const std::string& args : {std::string(R"({"threadId":""})"), R"({"threadId":")" + std::string(2049, 't') + "\"}"})
    EXPECT_EQ(refusal("get_email", args), "invalid request");
}

TEST_F(Reads, SubjectsAndAddressListsAreCappedAndTheAnswerStaysWithinItsBudget) {
  // The é fills bytes 1000 and 1001. The expected 999 letters show that it is dropped whole and
  // not split.
  std::string longSubject = std::string(999, 's') + "\xC3\xA9" + std::string(500, 's');
  std::string crowded = thread("many@x", longSubject, "Hello", 0, kAcc, people(60, 300));
  auto message = value("get_email", R"({"threadId":")" + crowded + "\"}")[0];
  EXPECT_EQ(message["subject"], std::string(999, 's'));
  EXPECT_EQ(message["to"].size(), 50u);
  EXPECT_EQ(message["toOmitted"], 10);
  EXPECT_LE(message["to"][0]["name"].get<std::string>().size(), kNameLimit);
  // A count of zero is left out of the JSON, so a missing ccOmitted means that no address was cut.
  EXPECT_FALSE(message.contains("ccOmitted"));
  auto found = value("search_emails", R"({"query":"sss"})");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["participants"].size(), 50u);
  EXPECT_EQ(found[0]["participantsOmitted"], 11);  // 60 recipients and the sender

  // Fifty such threads do not fit one answer: the trailing ones are left out, and the answer says so.
  for (int i = 0; i < 49; ++i) thread(fmt::format("crowd{}@x", i), "crowd", "Hello", i, kAcc, people(60, 300));
  auto r = call("search_emails", R"({"query":"crowd","limit":50})");
  // The outer result and the answer inside it are both checked before the text is read.
  ASSERT_TRUE(r && *r);
  EXPECT_LE((*r)->text.size(), kToolResultBudget);
  auto list = Json::parse((*r)->text);
  // More than one element means that at least one thread stands beside the note. Fewer than 49
  // means that the list was really cut.
  ASSERT_GT(list.size(), 1u);
  ASSERT_LT(list.size(), 49u);
  // The last element is the note and not a thread, so the kept threads number size - 1, and the
  // rest of the 49 must be counted as omitted.
  EXPECT_EQ(list.back()["omittedItems"], 49 - (list.size() - 1));
  EXPECT_TRUE(list.back()["note"].get<std::string>().starts_with("Further items were left out"));
}

TEST_F(Reads, PrepareToolsFileOneProposalPerCallAndRaiseOneNotice) {
  std::string t = thread("p@x", "Plan");
  // No account id is passed, so the proposal has to take its account from the thread. The blanks
  // around the title are there to be trimmed.
  auto first = value("prepare_task", R"({"title":"  Call Bob ","status":"todo","threadId":")" + t + "\"}");
  EXPECT_EQ(first["kind"], "task");
  EXPECT_EQ(first["title"], "Call Bob");
  EXPECT_EQ(first["source"], "mcp");
  EXPECT_EQ(first["state"], "pending");
  EXPECT_EQ(first["accountId"], kAcc) << "the thread's account";
  EXPECT_EQ(first["payload"]["threadId"], t);
  EXPECT_EQ(notices.load(), 1);
  // Prepare calls carry no request id, so the same arguments sent again file a second proposal
  // with its own id and its own notice.
  auto second = value("prepare_task", R"({"title":"  Call Bob ","status":"todo","threadId":")" + t + "\"}");
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(notices.load(), 2);

  for (const std::string& args : {std::string(R"({"title":" ","status":"todo"})"), std::string(R"({"title":"a","status":"doing"})"),
                                  std::string(R"({"title":"a","status":"todo","extra":1})")})
    EXPECT_EQ(refusal("prepare_task", args), "invalid request") << args;
  EXPECT_EQ(refusal("prepare_task", R"({"title":"a","status":"todo","threadId":"gone"})"), "not found");
  // The count is still 2, so none of the refused calls raised a notice.
  EXPECT_EQ(notices.load(), 2);

  // The title stays within 500 bytes and whole characters, however long the subject.
  std::string subject;
  // The subject is 1000 bytes long. "Draft: " takes 7 of the 500, which leaves 493, an odd number
  // that would split a two-byte é. So 492 bytes are kept and the title has 499.
  for (int i = 0; i < 500; ++i) subject += "\xC3\xA9";
  auto draft = value("prepare_draft", R"({"accountId":"acc-imap","to":"bob@example.com","subject":")" + subject +
                                          R"(","body":"Hi"})");
  std::string title = draft["title"];
  EXPECT_LE(title.size(), 500u);
  EXPECT_EQ(title, "Draft: " + subject.substr(0, 492));
  EXPECT_EQ(draft["kind"], "draft");
  EXPECT_EQ(draft["payload"]["to"], "bob@example.com");
  EXPECT_EQ(refusal("prepare_draft", R"({"accountId":"acc-imap","to":"not an address","subject":"s","body":"b"})"),
            "Check the address \u201cnot an address\u201d.");
  EXPECT_EQ(refusal("prepare_draft", R"({"accountId":"nobody","subject":"s","body":"b"})"), "not found");
  // Two tasks and one draft were filed, and the refused calls left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_proposals"), 3);
}

// An expired deadline and a requested stop are tested apart, because either one alone must keep
// the proposal and its notice from being made.
TEST_F(Reads, APrepareCallPastItsDeadlineFilesNothing) {
  ToolContext late;
  // A deadline one millisecond in the past has expired before the call begins, so the test needs
  // no waiting.
  late.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto r = call("prepare_task", R"({"title":"Late","status":"todo"})", late);
  ASSERT_FALSE(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_proposals"), 0);
  EXPECT_EQ(notices.load(), 0);
  std::stop_source gone;
  gone.request_stop();
  ToolContext stopped;
  stopped.stop = gone.get_token();
  EXPECT_FALSE(call("prepare_task", R"({"title":"Gone","status":"todo"})", stopped));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_proposals"), 0);
}
