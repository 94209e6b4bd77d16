/*
 * Checks that an error's kind and its text are independent: wrapping changes the text and keeps
 * the kind.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

using namespace velmora;

TEST(Errors, WrappingKeepsKindAndPrefixesText) {
  Error e = requestInvalid().wrap("invalid or oversized JSON request");
  EXPECT_EQ(e.text(), "invalid request: invalid or oversized JSON request");
  EXPECT_TRUE(e.is(kRequestInvalid));
  EXPECT_FALSE(e.is(kItemNotFound));
  // context puts its text in front, where wrap puts it behind.
  Error c = itemNotFound().context("thread acc-1/x");
  EXPECT_EQ(c.text(), "thread acc-1/x: not found");
  EXPECT_TRUE(c.is(kItemNotFound));
}

TEST(Errors, ProblemIsInvalidRequestWithItsOwnSentence) {
  Error p = problem("This account has no mail server to sync with.");
  EXPECT_EQ(p.text(), "This account has no mail server to sync with.");
  EXPECT_TRUE(p.is(kRequestInvalid));
  EXPECT_TRUE(p.is(kProblem));
  // An error made from text alone has no sentinel, so it matches no kind.
  EXPECT_FALSE(Error{"disk full"}.is(kRequestInvalid));
}
