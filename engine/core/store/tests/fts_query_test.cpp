/*
 * Checks that search text becomes quoted prefix terms, so OR and -x are plain words.
 */
#include <gtest/gtest.h>

#include "core/store/fts_query.hpp"

using namespace velmora;

TEST(FtsQuery, QuotesEveryWordAsAPrefixTerm) {
  EXPECT_EQ(ftsQuery(""), "");
  EXPECT_EQ(ftsQuery(" \t\n "), "");
  EXPECT_EQ(ftsQuery("roadmap"), "\"roadmap\"*");
  EXPECT_EQ(ftsQuery("  two\twords "), "\"two\"* \"words\"*");
  EXPECT_EQ(ftsQuery("say \"hi\""), "\"say\"* \"\"\"hi\"\"\"*");
  // The literal is split because \xA0b would read as one hex escape.
  EXPECT_EQ(ftsQuery("a\xC2\xA0" "b"), "\"a\"* \"b\"*");
  EXPECT_EQ(ftsQuery("Zoë OR -x"), "\"Zoë\"* \"OR\"* \"-x\"*");
  // The explicit length keeps the NUL inside the string.
  EXPECT_EQ(ftsQuery(std::string("a\0b", 3)), "\"a\"* \"b\"*");
  EXPECT_EQ(ftsQuery(std::string("\0", 1)), "");
}
