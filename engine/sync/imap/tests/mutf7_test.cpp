#include "sync/imap/mutf7.hpp"

#include <gtest/gtest.h>

using namespace velmora::imap;

struct NamePair {
  const char* utf8;
  const char* wire;
};

void PrintTo(const NamePair& p, std::ostream* os) { *os << p.wire; }

class MailboxNameRoundTrip : public testing::TestWithParam<NamePair> {};

TEST_P(MailboxNameRoundTrip, EncodesAndDecodesBothWays) {
  auto [utf8, wire] = GetParam();
  auto enc = encodeMailboxName(utf8);
  ASSERT_TRUE(enc) << enc.error().text();
  EXPECT_EQ(*enc, wire);
  auto dec = decodeMailboxName(wire);
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_EQ(*dec, utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MailboxNameRoundTrip,
    testing::Values(NamePair{"INBOX", "INBOX"}, NamePair{"", ""}, NamePair{"&", "&-"},
                    NamePair{"Tom & Jerry", "Tom &- Jerry"}, NamePair{"&&", "&-&-"},
                    NamePair{"Entw\xc3\xbc" "rfe", "Entw&APw-rfe"},
                    NamePair{"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                             "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
                    NamePair{"\xc3\xa4\xc3\xb6\xc3\xbc", "&AOQA9gD8-"},
                    NamePair{"\xf0\x9f\x93\xa7 Mail", "&2D3c5w- Mail"},
                    NamePair{"line\r\nbreak", "line&AA0ACg-break"},
                    NamePair{"a\xc3\xa4&b", "a&AOQ-&-b"}));

TEST(MailboxNameDecode, RefusesMalformedWireNames) {
  for (const char* bad : {
           "&",            // unterminated
           "abc&AOQ",      // unterminated shift
           "&AGE-",        // encodes the printable 'a'
           "&AOQ=-",       // padding character is not in the alphabet
           "&AOR-",        // non-zero padding bits
           "&AOQA-",       // a sextet too many
           "&2D0-",        // lone high surrogate
           "&3OcAZA-",     // low surrogate first
           "&AAA-",        // NUL
           "&AOQ-&APY-",   // two shifts that must be one
           "tab\there",    // control byte on the wire
           "caf\xc3\xa9",  // raw 8-bit byte
       }) {
    EXPECT_FALSE(decodeMailboxName(bad)) << bad;
  }
}

TEST(MailboxNameEncode, RefusesInvalidUtf8AndNul) {
  EXPECT_FALSE(encodeMailboxName("\xc3"));
  EXPECT_FALSE(encodeMailboxName("\xed\xa0\x80"));  // surrogate written as UTF-8
  EXPECT_FALSE(encodeMailboxName("\xc0\xaf"));      // overlong '/'
  EXPECT_FALSE(encodeMailboxName(std::string_view("a\0b", 3)));
}

TEST(MailboxNameEncode, OutputIsAlwaysPrintableAscii) {
  auto enc = encodeMailboxName("\"quoted\"\r\n\x01\xe2\x82\xac");
  ASSERT_TRUE(enc);
  for (char c : *enc) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << int(c);
}
