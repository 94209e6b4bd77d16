#include "core/attachments/safe_name.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velmora;

namespace {

struct NameCase {
  std::string in;
  std::string want;
};

class SafeNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeNameTable, GivesThePlainName) { EXPECT_EQ(safeName(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Names, SafeNameTable,
    ::testing::Values(NameCase{"report.pdf", "report.pdf"},
                      // Slashes go first, then the leading dots: no separator and no leading dot remain.
                      NameCase{"../../etc/passwd", "etcpasswd"}, NameCase{"..\\..\\boot.ini", "boot.ini"},
                      NameCase{" . .. . ", "attachment"}, NameCase{"", "attachment"},
                      NameCase{"  .hidden  ", "hidden"},
                      // A right-to-left override would show "fdp.exe" as "exe.pdf".
                      NameCase{"invoice\u202Efdp.exe", "invoicefdp.exe"},
                      // Every other direction control goes as well: embeddings, isolates, marks.
                      NameCase{"a\u202Ab\u202Bc\u202Cd\u202De.txt", "abcde.txt"},
                      NameCase{"a\u2066b\u2067c\u2068d\u2069e.txt", "abcde.txt"},
                      NameCase{"a\u200Eb\u200Fc\u061Cd.txt", "abcd.txt"},
                      NameCase{"zero\u200Bwidth\uFEFF.txt", "zerowidth.txt"},
                      NameCase{"tab\tnew\nline\x7f\u0085.txt", "tabnewline.txt"},
                      NameCase{"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
                      // A stray invalid byte becomes a replacement character, never raw.
                      NameCase{"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"}));

TEST(SafeName, LongNameKeepsShortExtensionWithinTwoHundredBytes) {
  std::string name = std::string(296, 'a') + ".pdf";
  std::string got = safeName(name);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_TRUE(got.ends_with(".pdf"));
  EXPECT_EQ(got, std::string(196, 'a') + ".pdf");
}

TEST(SafeName, LongNameDropsLongExtension) {
  std::string ext = "." + std::string(24, 'x');  // 25 bytes
  std::string name = std::string(275, 'b') + ext;
  EXPECT_EQ(safeName(name), std::string(200, 'b'));
}

TEST(SafeName, MultiByteNamesAreCutAtCharacterBoundaries) {
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "\xE6\x97\xA5";  // 3-byte character, 300 bytes
  std::string got = safeName(stem + ".txt");
  EXPECT_LE(got.size(), 200u);
  EXPECT_TRUE(got.ends_with(".txt"));
  EXPECT_EQ((got.size() - 4) % 3, 0u);
  EXPECT_EQ(got.size(), 4u + 3u * 65u);

  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\xF0\x9F\x93\x8E";  // 4-byte character, 240 bytes
  got = safeName(emoji);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(got, emoji.substr(0, 200));
}

TEST(SafeName, ExtensionIsFromTheLastDot) {
  EXPECT_EQ(fileExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(fileExtension("noext"), "");
}

}  // namespace
