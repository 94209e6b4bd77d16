#include "core/attachments/safe_name.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// The table the page's own rule is tested against too: a name shown is the name saved.
struct NameCase {
  std::string what;
  std::string in;
  std::string want;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }
};

nlohmann::json sharedTable() {
  std::ifstream file(SAFE_NAME_CASES);
  return nlohmann::json::parse(file, nullptr, false);
}

std::vector<NameCase> sharedCases() {
  auto table = sharedTable();
  std::vector<NameCase> cases;
  if (!table.is_array()) return cases;
  for (const auto& c : table) cases.push_back({c.at("case"), c.at("name"), c.at("saved")});
  return cases;
}

class SafeNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeNameTable, GivesThePlainName) { EXPECT_EQ(safeName(GetParam().in), GetParam().want) << GetParam().what; }

INSTANTIATE_TEST_SUITE_P(Shared, SafeNameTable, ::testing::ValuesIn(sharedCases()));

// A table that cannot be read would leave the rule above untested without a word.
TEST(SafeName, TheSharedTableIsReadable) {
  auto table = sharedTable();
  EXPECT_TRUE(table.is_array() && !table.empty()) << SAFE_NAME_CASES;
}

// A stray invalid byte becomes a replacement character, never raw (the page's text cannot hold one).
TEST(SafeName, AnInvalidByteBecomesAReplacementCharacter) {
  EXPECT_EQ(safeName("bad\xFF.txt"), "bad\xEF\xBF\xBD.txt");
}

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
