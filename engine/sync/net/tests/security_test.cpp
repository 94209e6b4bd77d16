/*
 * Checks which hosts may be used with which security setting, and the exact sentences shown when a
 * connection is refused or fails. The rule is tested through checkSecurity and isLoopbackHost, and
 * again through Connection::open, where the refusal must come before any dialling. The texts for
 * addresses, failed connects and silent servers are compared as a whole, so a change of wording
 * has to be made here too.
 */
#include <gtest/gtest.h>

#include "sync/net/transport.hpp"

using namespace velmora;
using namespace velmora::net;

namespace {
// Begins with a blank because the tests put the host in front of it.
const char* kNeedsTls = " needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer.";
}

TEST(SecurityRule, AcceptsEncryptionAnywhereAndPlainOnlyToThisComputer) {
  struct Case {
    const char* host;
    const char* security;
    bool accepted;
  } cases[] = {
      {"mail.example.com", "tls", true},   {"mail.example.com", "starttls", true},
      {"192.0.2.1", "tls", true},          {"localhost", "none", true},
      {"127.0.0.1", "none", true},         {"127.8.9.10", "none", true},
      {"::1", "none", true},               {"LOCALHOST", "none", false},
      {"mail.example.com", "none", false}, {"192.0.2.1", "none", false},
      {"::2", "none", false},              {"localhost.example.com", "none", false},
      {"0.0.0.0", "none", false},          {"localhost", "ssl", false},
      {"localhost", "", false},            {"mail.example.com", "TLS", false},
      {"::ffff:127.0.0.1", "none", true},  {"::FFFF:127.1.2.3", "none", true},
      {"::ffff:192.0.2.1", "none", false}, {"::127.0.0.1", "none", false},
  };
  for (const auto& c : cases) {
    auto result = checkSecurity(c.host, c.security);
    EXPECT_EQ(result.has_value(), c.accepted) << c.host << " / " << c.security;
    if (!result) {
      EXPECT_EQ(result.error().text(), std::string(c.host) + kNeedsTls);
      EXPECT_TRUE(result.error().is(kProblem));
    }
  }
  // A rule fooled by the NUL would dial this computer and fail with another text.
  ConnectOptions options{.host = std::string("127.0.0.1\0.example.com", 21), .port = 1, .security = "none"};
  auto c = Connection::open(options);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("The server name contains a NUL character")) << c.error().text();
}

TEST(SecurityRule, RefusesAServerNameWithANulWhateverTheSecurity) {
  using namespace std::string_view_literals;
  for (auto host : {"127.0.0.1\0.example.com"sv, "127.0.0.1\0"sv, "localhost\0"sv, "::1\0evil"sv,
                    "mail.example.com\0"sv}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host.size();
    // Even "tls", which is open to any other host, must give the NUL text, so the name has to be
    // checked before the security setting.
    for (const char* security : {"none", "tls", "starttls"}) {
      auto result = checkSecurity(host, security);
      ASSERT_FALSE(result) << host.size() << " / " << security;
      EXPECT_EQ(result.error().text(),
                "The server name contains a NUL character, which no server name has. Enter the name again "
                "without it.");
      EXPECT_TRUE(result.error().is(kProblem));
    }
  }
}

TEST(SecurityRule, RefusesPlainToARemoteAddressBeforeConnecting) {
  // 192.0.2.1 is a documentation address: if the rule let it through, the dial would hang or fail
  // with a different text instead of the immediate refusal.
  ConnectOptions options{.host = "192.0.2.1", .port = 25, .security = "none"};
  // Keeps the test short should the dial ever be reached; the exact text below then still tells a
  // timeout from the refusal.
  options.timeouts.dial = std::chrono::milliseconds(1);
  auto c = Connection::open(options);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), std::string("192.0.2.1") + kNeedsTls);
}

TEST(Addresses, BracketsIpv6Literals) {
  // Without brackets the colon before the port could not be told from those of the address.
  EXPECT_EQ(address("::1", 587), "[::1]:587");
  EXPECT_EQ(address("mail.example.com", 465), "mail.example.com:465");
  EXPECT_EQ(cantConnect("::1", 25, Error{"refused"}).text(),
            "Couldn't connect to [::1]:25. Check the server name, port and security. (refused)");
}

// A plain connection whose server never greets: SSL/TLS is named only on the ports that speak it
// from the first byte; elsewhere the server has hung, and the sentence says it did not answer.
TEST(Texts, ANeverGreetingServerIsToldTheLikelyCause) {
  const std::string tlsHint =
      ". This port likely expects SSL/TLS from the start: choose SSL/TLS as the security, or the server's STARTTLS "
      "port.";
  const std::string noAnswer = ". Check the server name and port, or try again later.";
  struct Case {
    std::uint16_t port;
    std::string text;
  };
  // Port 9930 begins with the digits of 993 but must not get the TLS hint: the whole number
  // counts.
  const Case cases[] = {
      {993, "mail.example.com sent no greeting on port 993" + tlsHint},
      {465, "mail.example.com sent no greeting on port 465" + tlsHint},
      {143, "mail.example.com did not answer on port 143" + noAnswer},
      {587, "mail.example.com did not answer on port 587" + noAnswer},
      {25, "mail.example.com did not answer on port 25" + noAnswer},
      {9930, "mail.example.com did not answer on port 9930" + noAnswer},
  };
  for (const auto& c : cases) {
    Error e = noGreeting("mail.example.com", c.port);
    EXPECT_TRUE(e.is(kProblem)) << c.port;
    EXPECT_EQ(e.text(), c.text) << c.port;
  }
}
