/*
 * Pins the exact text of the XOAUTH2 exchange, its refusal of credentials with control characters,
 * and the strictness of the Base64 decoder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sync/net/sasl.hpp"

using namespace velmora;
using namespace velmora::net;

TEST(Xoauth2, BuildsTheInitialResponseExactly) {
  xoauth2 client("ann@example.com", "ya29.token");
  auto start = client.Start();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->mechanism, "XOAUTH2");
  // The literal is split after \x01 because the hex escape would otherwise swallow the "a" of
  // "auth".
  EXPECT_EQ(start->initialResponse, std::string("user=ann@example.com\x01" "auth=Bearer ya29.token\x01\x01"));
  auto next = client.Next("{\"status\":\"401\"}");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "");
}

TEST(Xoauth2, RefusesControlCharactersInCredentials) {
  // \x01 ends a field of the response, so a token holding one could add fields. The explicit
  // lengths keep the NUL inside the string.
  for (auto [user, token] : {std::pair<std::string, std::string>{"ann\n@example.com", "t"},
                             {"ann@example.com", "t\r"},
                             {"ann@example.com", std::string("t\x01x", 3)},
                             {std::string("a\0b", 3), "t"}}) {
    auto start = xoauth2(user, token).Start();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text(), "invalid XOAUTH2 credentials");
  }
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x01", 3)}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("Username:"), "VXNlcm5hbWU6");
  // In order: length not a multiple of four, data after padding, too much padding, a blank, and
  // text after the end.
  for (const char* bad : {"abc", "ab=c", "a===", "ab c", "YQ==YQ=="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}
