/*
 * Pins dataBlock by a table: LF, CR and CRLF each end one line, a dot is doubled only at a line
 * start, and empty input gives the terminator alone.
 */
#include <gtest/gtest.h>

#include "sync/smtp/data_block.hpp"

using velmora::smtp::dataBlock;

TEST(DataBlock, NormalisesLineEndsAndStuffsDots) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ".\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\rb\r", "a\r\nb\r\n.\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {".hidden\n..two\nmid.dot\n", "..hidden\r\n...two\r\nmid.dot\r\n.\r\n"},
      {"x\n.", "x\r\n..\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataBlock(c.in), c.out) << c.in;
}
