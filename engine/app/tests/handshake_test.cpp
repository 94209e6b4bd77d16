/*
 * Pins the exact bytes of the handshake line: compact JSON with the port before the token, a
 * closing newline, and JSON escapes inside the token.
 */
#include "app/handshake.hpp"

#include <gtest/gtest.h>

using namespace velmora;

TEST(Handshake, CompactLineWithPortThenToken) {
  EXPECT_EQ(handshakeLine(40123, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            "{\"port\":40123,\"token\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"}\n");
}

TEST(Handshake, TokenIsEscapedSafely) {
  struct Case {
    std::string token, quoted;
  };
  auto jsonQuote = [](std::string_view token) {
    std::string line = handshakeLine(1, token);
    // With port 1, the text before the quoted token, {"port":1,"token": is 18 characters long; the
    // 2 cut from the end are the brace and the newline.
    return line.substr(18, line.size() - 18 - 2);
  };
  for (const Case& c : {
           Case{"a<b>c&d", "\"a\\u003cb\\u003ec\\u0026d\""},
           Case{"q\"b\\", "\"q\\\"b\\\\\""},
           Case{std::string("\x01\n\t", 3), "\"\\u0001\\n\\t\""},
           Case{"\xc3\xa9", "\"\xc3\xa9\""},
           Case{"\xe2\x80\xa8", "\"\\u2028\""},
           Case{"\xff", "\"\\ufffd\""},
       }) {
    EXPECT_EQ(jsonQuote(c.token), c.quoted);
  }
}
