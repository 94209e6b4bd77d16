/*
 * Tests the byte-to-text encoders with known vectors and rejected input, and checks the length,
 * alphabet and spread of random base32 tokens.
 */
#include "core/encoding/encoding.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/random/random.hpp"

using namespace velmora;

namespace {
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base32, MatchesTheStandardAlphabetWithoutPadding) {
  // Test vectors of the standard alphabet, padding removed.
  struct Case {
    const char* in;
    const char* out;
  };
  // Input lengths 0 to 6 cover each possible number of leftover bits, and the return to a whole
  // group at five bytes.
  for (const Case& c : {Case{"", ""}, Case{"f", "MY"}, Case{"fo", "MZXQ"}, Case{"foo", "MZXW6"},
                        Case{"foob", "MZXW6YQ"}, Case{"fooba", "MZXW6YTB"}, Case{"foobar", "MZXW6YTBOI"}}) {
    EXPECT_EQ(base32Encode(bytes(c.in)), c.out) << c.in;
  }
}

TEST(Base32, RandomTokensHaveTheAskedLengthAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = randomBase32(26);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 26u);
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Every position carries full randomness, the last one included.
  std::set<char> last;
  // Encoding 16 bytes would also give 26 characters, but the last would hold only 128 - 125 = 3
  // bits, so at most 8 different values. Seeing more than 8 rules that out.
  for (int i = 0; i < 400; ++i) last.insert(randomBase32(26)->back());
  EXPECT_GT(last.size(), 8u);
}

TEST(Hex, RoundTripAndRejects) {
  std::vector<uint8_t> raw = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hexEncode(raw), "00abff10");
  EXPECT_EQ(hexDecode("00ABff10"), raw);
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  // The length is even, so it is the "x" that is refused: no prefix is accepted.
  EXPECT_FALSE(hexDecode("0x"));
}
