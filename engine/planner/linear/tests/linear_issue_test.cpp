// Issue addresses, the issue-to-task mapping and the reading of GraphQL replies.
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "planner/linear/linear_issue.hpp"
#include "planner/linear/linear_reply.hpp"

using namespace velmora;

TEST(LinearIssueAddress, OnlyHttpsOnTheExactWebHost) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://linear.app/acme/issue/ENG-1/title", true},
      {"https://linear.app", true},
      {"HTTPS://linear.app/x", true},
      {"https://linear.app?x=1", true},
      {"http://linear.app/x", false},
      {"https://Linear.app/x", false},
      {"https://linear.app./x", false},
      {"https://linear.app:443/x", false},
      {"https://user@linear.app/x", false},
      {"https://user:pw@linear.app/x", false},
      {"https://evil.example/linear.app", false},
      {"https://linear.app.evil.example/x", false},
      {"https://linear.app\\@evil.example/x", false},
      {"https://linear.app /x", false},
      {"https://linear.app/\nx", false},
      {"//linear.app/x", false},
      {"linear.app/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linearIssueAddress(c.url), c.ok) << c.url;
}

TEST(LinearIssueMapping, StateTypesAndChecks) {
  // This issue maps without error. Each case edits a copy of it in at most one field, so a refusal
  // can only come from that field.
  linearIssue base{"id-1", "ENG-1", "Fix it", "https://linear.app/a/issue/ENG-1", "", "", "In Progress", "started"};
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, which is what lets them convert to a plain
    // function pointer.
    void (*edit)(linearIssue&);
    const char* status;  // nullptr: refused
  };
  const Case cases[] = {
      {"started", [](linearIssue&) {}, "todo"},
      {"completed", [](linearIssue& i) { i.stateType = "completed"; }, "done"},
      {"canceled", [](linearIssue& i) { i.stateType = "canceled"; }, "done"},
      {"unknown category", [](linearIssue& i) { i.stateType = "triage"; }, "todo"},
      {"no state", [](linearIssue& i) { i.stateType = ""; }, "todo"},
      {"title of 500 bytes", [](linearIssue& i) { i.title = std::string(500, 't'); }, "todo"},
      {"identifier of 100 bytes", [](linearIssue& i) { i.identifier = std::string(100, 'i'); }, "todo"},
      {"empty id", [](linearIssue& i) { i.id = ""; }, nullptr},
      {"title of 501 bytes", [](linearIssue& i) { i.title = std::string(501, 't'); }, nullptr},
      {"identifier of 101 bytes", [](linearIssue& i) { i.identifier = std::string(101, 'i'); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linearIssue i = base;
    c.edit(i);
    auto t = linearTask(i, "2026-01-01T00:00:00.000Z");
    if (!c.status) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), "Linear returned an invalid issue. Your previous import was kept.");
      EXPECT_TRUE(t.error().is(kProblem));
      continue;
    }
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->status, c.status);
    EXPECT_EQ(t->id, "linear-" + i.id);
    // The 500-byte limit covers the issue's own title, not the joined one. The case at the limit
    // yields 5 bytes of "ENG-1", 4 of separator (the middle dot takes two) and 500 of title, 509
    // in all, and is accepted.
    EXPECT_EQ(t->title, i.identifier + " \xC2\xB7 " + i.title);
  }
  // A month of 13 is refused as kRequestInvalid and not as kProblem, so a caller can tell a bad
  // due date from the refusals in the table.
  linearIssue badDue = base;
  badDue.dueDate = "2026-13-01";
  auto refused = linearTask(badDue, "2026-01-01T00:00:00.000Z");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kRequestInvalid));
  EXPECT_FALSE(refused.error().is(kProblem));
}

TEST(LinearReplies, UnknownMembersAndNullsAreIgnoredWrongTypesAreNot) {
  // The members extensions, extra and priority are skipped, while null for name, state or dueDate
  // reads like an absent member.
  auto ok = decodeLinearReply(R"({"extensions":{"cost":1},"data":{"viewer":{"id":"u","name":null,"extra":[1],
    "assignedIssues":{"nodes":[{"id":"1","state":null,"dueDate":null,"priority":2}],
    "pageInfo":{"hasNextPage":true,"endCursor":"c"}}}}})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->viewer.id, "u");
  ASSERT_EQ(ok->viewer.issues.size(), 1u);
  EXPECT_EQ(ok->viewer.issues[0].id, "1");
  EXPECT_TRUE(ok->viewer.hasNextPage);
  EXPECT_EQ(ok->viewer.endCursor, "c");
  EXPECT_TRUE(ok->errors.empty());

  // A reply that carries errors still decodes successfully, so the caller has to look at the
  // errors list itself. Only the message text is kept.
  auto errors = decodeLinearReply(R"({"errors":[{"message":"denied","path":["viewer"]}]})");
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->errors, std::vector<std::string>{"denied"});

  // Empty text, a top level that is no object, a wrongly typed member and text after a complete
  // object all end in the same sentence.
  for (const char* bad : {"", "[]", "null", R"({"data":[]})", R"({"data":{"viewer":{"id":7}}})",
                          R"({"data":{"viewer":{"id":"u","assignedIssues":{"pageInfo":{"hasNextPage":"yes"}}}}})",
                          R"({"errors":"x"})", R"({"data":{}} trailing)"}) {
    auto r = decodeLinearReply(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Provider returned an invalid response.");
  }
}
