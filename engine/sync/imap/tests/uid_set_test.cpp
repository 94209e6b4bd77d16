/*
 * Checks UID sets in both directions, text to ranges and numbers to text, and the pairing of
 * COPYUID sets. Several cases sit at the 32-bit limit or at the listing cap.
 */
#include "sync/imap/uid_set.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::imap;

TEST(UidSetFormat, JoinsAdjacentNumbersAndSorts) {
  EXPECT_EQ(formatUidSet({}), "");
  EXPECT_EQ(formatUidSet({5}), "5");
  // The repeated 8 is dropped before 7, 8 and 9 are joined.
  EXPECT_EQ(formatUidSet({3, 1, 2, 7, 9, 8, 8}), "1:3,7:9");
  EXPECT_EQ(formatUidSet({4294967295u, 1}), "1,4294967295");
}

TEST(UidSetParse, CountsHugeRangesWithoutExpanding) {
  auto s = parseUidSet("1:4294967295,7");
  ASSERT_TRUE(s);
  // The full range gives 4294967295 and the 7 is counted again, so the total no longer fits 32
  // bits.
  EXPECT_EQ(s->count(), 4294967296ull);
  auto l = s->list(1000);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(kLimitExceeded));
}

TEST(UidSetParse, ListsSmallSetsInOrderAndNormalisesReversedRanges) {
  auto s = parseUidSet("9:7,3");
  ASSERT_TRUE(s);
  auto l = s->list(10);
  ASSERT_TRUE(l);
  // A reversed range is turned round, but the ranges keep their written order.
  EXPECT_EQ(*l, (std::vector<uint32_t>{7, 8, 9, 3}));
}

TEST(UidSetParse, RefusesMalformedSets) {
  for (const char* bad : {"", "0", "1:0", "4294967296", "1,,2", "1:", "a", "1 2", "99999999999999999999"})
    EXPECT_FALSE(parseUidSet(bad)) << bad;
  auto open = parseUidSet("5:*");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->openEnded());
  EXPECT_FALSE(open->list(100));
}

TEST(MovedUids, PairsOnlyExplicitSetsOfEqualLength) {
  auto pair = [](const char* a, const char* b) { return pairMovedUids(*parseUidSet(a), *parseUidSet(b), 1000); };
  auto ok = pair("4:6,9", "100:103");
  EXPECT_TRUE(ok.complete);
  EXPECT_EQ(ok.source, (std::vector<uint32_t>{4, 5, 6, 9}));
  EXPECT_EQ(ok.dest, (std::vector<uint32_t>{100, 101, 102, 103}));
  EXPECT_FALSE(pair("4:6", "100:101").complete);
  EXPECT_FALSE(pair("4:*", "100:103").complete);
  // The lengths match, but 100000 exceeds the cap of 1000.
  EXPECT_FALSE(pair("1:100000", "1:100000").complete);  // too many to list
  EXPECT_FALSE(pairMovedUids(UidSet{}, UidSet{}, 10).complete);
}
