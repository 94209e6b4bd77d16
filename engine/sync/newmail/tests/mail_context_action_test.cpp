// New-mail suggestions as a table: what the sender's new text asks for.
#include <gtest/gtest.h>

#include <string>

#include "sync/newmail/mail_context_action.hpp"

namespace velmora {
namespace {

// One message and the suggestion it must give. A row that expects a reply leaves title empty, and
// the title is compared there too, so a reply must carry none.
struct Case {
  const char* name;
  std::string subject;
  std::string body;
  bool automated = false;
  const char* kind = "";  // "" for none
  std::string title = {};
};

// Each row changes the subject, the body or the automated flag and checks the kind and title that
// come back.
TEST(MailContextAction, Table) {
  // Longer than the 160 bytes a title may have, so the cut must show.
  const std::string longSubject(300, 's');
  // With 4001 bytes in front, the request starts just past the part of the body that is searched.
  const std::string padding(4001, 'x');
  // "é" is two bytes: 159 ASCII bytes plus it would end at byte 161.
  const std::string accented = std::string(159, 'a') + "\xC3\xA9" + "tail";
  // In the last row the request comes first and the body is 14 + 65536 = 65550 bytes long, so only
  // the length can be what rules it out.
  const Case cases[] = {
      {"list mail never suggests", "Report", "Could you please review the report?", true},
      {"request with question mark", "Q3 report", "Hi,\nCould you please review the report?", false, "task", "Q3 report"},
      {"request without question mark", "Q3 report", "Please send the slides by Friday.", false, "task", "Q3 report"},
      {"follow up after would you", "Leads", "Would you follow up with the leads", false, "task", "Leads"},
      {"follow up after please is no request", "Leads", "please follow up with them", false, ""},
      {"question gives a reply", "Dinner", "Can you join us on Friday?", false, "reply"},
      {"question words without a question mark", "Dinner", "Can you join us on Friday.", false, ""},
      {"request only below the quote line", "Re: x", "Thanks!\n\nOn Mon, 1 Jan 2024, Ann wrote:\n> Could you please review it?", false, ""},
      {"request only below quoted lines", "Re: x", "Sure.\n> please review", false, ""},
      {"request only below an original message", "Re: x", "Ok\n-----Original Message-----\nplease review", false, ""},
      {"request only below From and Sent", "Re: x", "Ok\nFrom: Ann\nSent: Monday\nplease review", false, ""},
      {"request past the first 4000 bytes", "x", padding + " please review", false, ""},
      {"empty subject", "", "Please review this.", false, "task", "Follow up"},
      {"long subject cut", longSubject, "Please review this.", false, "task", std::string(160, 's')},
      {"cut never splits a character", accented, "Please review.", false, "task", std::string(159, 'a')},
      {"subject made single-line", "  Budget\r\n\tplan  ", "please check the numbers", false, "task", "Budget plan"},
      {"both: the task wins", "Plan", "Could you review the plan? What do you think?", false, "task", "Plan"},
      {"let me know with a question", "x", "Let me know what works?", false, "reply"},
      {"empty body", "x", "   ", false, ""},
      {"over 65536 bytes", "x", "please review " + std::string(65536, 'y'), false, ""},
  };
  for (const auto& c : cases) {
    // A fresh message for each row, so no field carries over from the row before.
    parsedMessage m;
    m.subject = c.subject;
    m.body = c.body;
    m.automated = c.automated;
    auto action = classifyMailContextAction(m);
    // kind is a C string: comparing it with "" directly would compare pointers, not text.
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(action.has_value()) << c.name;
      // Without an action there is no kind or title to read below.
      continue;
    }
    ASSERT_TRUE(action.has_value()) << c.name;
    EXPECT_EQ(action->kind, c.kind) << c.name;
    EXPECT_EQ(action->title, c.title) << c.name;
  }
}

}  // namespace
}  // namespace velmora
