// Preparing a new account's form: trimming, falling back to the address, completeness, ids and colours.
#include <gtest/gtest.h>

#include <set>

#include "sync/accounts/account_form.hpp"
#include "sync/accounts/account_identity.hpp"

using namespace velmora;

namespace {

// A form that passes checkComplete, from which each test changes just what it examines. The user
// name stays empty, as completeness does not depend on it.
AccountSettings complete() {
  AccountSettings s;
  s.email = "ann@example.com";
  s.password = "secret";
  s.imap = {"imap.example.com", 993, "tls"};
  s.smtp = {"smtp.example.com", 465, "tls"};
  return s;
}

// White space is put around all four values, so the test shows both what is trimmed and what must
// survive, including the space inside the password.
TEST(AccountForm, TrimsAddressAndUserNameButNothingElse) {
  AccountSettings s = complete();
  s.email = " \tann@example.com \n";
  s.username = "  ann  ";
  s.password = " pass word ";
  s.imap.host = " imap.example.com";
  auto n = normalisedForm(s);
  EXPECT_EQ(n.email, "ann@example.com");
  EXPECT_EQ(n.username, "ann");
  EXPECT_EQ(n.password, " pass word ");
  EXPECT_EQ(n.imap.host, " imap.example.com");
}

TEST(AccountForm, BlankUserNameBecomesTheAddress) {
  for (const char* blank : {"", "   ", "\t\r\n"}) {
    AccountSettings s = complete();
    // The address is padded too, which proves that the fallback takes the trimmed address and not
    // the typed one.
    s.email = "  ann@example.com ";
    s.username = blank;
    EXPECT_EQ(normalisedForm(s).username, "ann@example.com") << '"' << blank << '"';
  }
}

TEST(AccountForm, MissingPartsAreRefusedWithOneSentence) {
  struct Case {
    const char* what;
    // Damages one field of an otherwise complete form, so a failing case points to a single
    // condition in checkComplete.
    std::function<void(AccountSettings&)> spoil;
  };
  const std::vector<Case> cases{
      {"address", [](AccountSettings& s) { s.email = ""; }},
      {"password", [](AccountSettings& s) { s.password = ""; }},
      {"imap host", [](AccountSettings& s) { s.imap.host = ""; }},
      {"smtp host", [](AccountSettings& s) { s.smtp.host = ""; }},
      {"imap port", [](AccountSettings& s) { s.imap.port = 0; }},
      {"smtp port", [](AccountSettings& s) { s.smtp.port = 0; }},
  };
  for (const auto& c : cases) {
    AccountSettings s = complete();
    c.spoil(s);
    // Normalised first, in the order used when an account is added.
    auto r = checkComplete(normalisedForm(s));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), "Fill in the email address, the password and both servers.") << c.what;
    EXPECT_TRUE(r.error().is(kProblem));
  }
  // The undamaged form passes, so the refusals above come from the damaged fields.
  EXPECT_TRUE(checkComplete(complete()));
}

TEST(AccountForm, PortsThatCannotExistAreRefusedNotTruncated) {
  // Cut to 16 bits these would become 0, 4464 and 65535, and the last two would look like real
  // ports.
  for (std::int64_t port : {65536LL, 70000LL, -1LL}) {
    AccountSettings s = complete();
    s.smtp.port = port;
    EXPECT_TRUE(checkComplete(s)) << "the port is checked where the server is connected to";
    auto r = dialPort(s.smtp);
    ASSERT_FALSE(r) << port;
    EXPECT_TRUE(r.error().is(kProblem));
    // The message has to show the number as typed, not a shortened one.
    EXPECT_NE(r.error().text().find("smtp.example.com:" + std::to_string(port)), std::string::npos) << r.error().text();
  }
  // Both ends of the range are accepted. A refusal would yield 0, which equals none of these
  // ports.
  for (std::int64_t port : {1LL, 993LL, 65535LL}) EXPECT_EQ(dialPort({"h", port, "tls"}).value_or(0), port);
}

TEST(AccountIdentity, IdsAreFreshLowerCaseBase32) {
  std::set<std::string> seen;
  // Twelve base32 characters carry 60 random bits, so a repeat among 200 ids is practically
  // impossible and would point to a broken generator.
  for (int i = 0; i < 200; ++i) {
    auto id = newAccountId();
    ASSERT_TRUE(id);
    // Four characters of prefix and twelve random ones.
    ASSERT_EQ(id->size(), 16u);
    EXPECT_EQ(id->substr(0, 4), "acc-");
    for (char c : id->substr(4)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AccountIdentity, ColoursGoRoundInTurn) {
  EXPECT_EQ(accountColor(0), "oklch(0.5 0.11 160)");
  EXPECT_EQ(accountColor(1), "oklch(0.5 0.12 250)");
  // Index 5 is the last colour; 6 wraps to 0, and 13 leaves remainder 1.
  EXPECT_EQ(accountColor(5), "oklch(0.5 0.12 330)");
  EXPECT_EQ(accountColor(6), accountColor(0));
  EXPECT_EQ(accountColor(13), accountColor(1));
  EXPECT_EQ(calendarItem("acc-x"), "calendar:acc-x");
}

}  // namespace
