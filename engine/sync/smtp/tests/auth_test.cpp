// The password mechanisms as the server sees them: the first message, the answer to each
// challenge in turn, and the error once the answers run out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/smtp/auth.hpp"

namespace velmora::smtp {
namespace {

const std::string nul("\0", 1);

struct Exchange {
  const char* name;
  passwordAuth auth;
  std::string startError;  // empty when the mechanism starts
  std::string mechanism;
  std::string initialResponse;
  std::vector<std::string> answers;
  std::string afterLastAnswer;
};

TEST(PasswordAuth, EachMechanismSendsItsMessagesInOrderAndNothingMore) {
  Exchange cases[] = {
      {"plain", passwordAuth::plain("ann@example.com", "secret"), "", "PLAIN", nul + "ann@example.com" + nul + "secret",
       {}, "unexpected challenge after PLAIN credentials"},
      {"plain, empty password", passwordAuth::plain("ann", ""), "", "PLAIN", nul + "ann" + nul, {},
       "unexpected challenge after PLAIN credentials"},
      {"plain, NUL in the password", passwordAuth::plain("ann", "se" + nul + "cret"), "invalid PLAIN credentials", "", "", {},
       ""},
      {"plain, NUL in the user name", passwordAuth::plain("ann" + nul + "x", "secret"), "invalid PLAIN credentials", "", "",
       {}, ""},
      {"login", passwordAuth::login("ann@example.com", "secret"), "", "LOGIN", "", {"ann@example.com", "secret"},
       "unexpected challenge after LOGIN credentials"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second start (a retried sign-in) goes through the same exchange again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto start = c.auth.Start();
      if (!c.startError.empty()) {
        ASSERT_FALSE(start);
        EXPECT_EQ(start.error().text(), c.startError);
        continue;
      }
      ASSERT_TRUE(start) << start.error().text();
      EXPECT_EQ(start->mechanism, c.mechanism);
      EXPECT_EQ(start->initialResponse, c.initialResponse);
      for (const auto& answer : c.answers) {
        auto next = c.auth.Next("prompt");
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(*next, answer);
      }
      auto extra = c.auth.Next("prompt");
      ASSERT_FALSE(extra);
      EXPECT_EQ(extra.error().text(), c.afterLastAnswer);
    }
  }
}

}  // namespace
}  // namespace velmora::smtp
