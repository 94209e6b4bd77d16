// Address normalisation and the tie rules of the baseline and of reply detection.
#include <gtest/gtest.h>

#include "core/store/followup_records.hpp"

using namespace velmora;

namespace {

// `date` must be valid RFC 3339, as the parsed value is dereferenced unchecked. Each recipient's
// text fills both fields of its Address.
followUpMessage message(std::string id, const char* date, std::string from, std::vector<std::string> to = {},
                        bool draft = false) {
  followUpMessage m;
  m.ID = std::move(id);
  m.Date = *parseRFC3339(date);
  m.From = std::move(from);
  for (auto& t : to) m.To.push_back(Address{t, t});
  m.Draft = draft;
  return m;
}

}  // namespace

// The result is empty unless the text holds exactly one usable address. Trimming and lower-casing
// also cover Unicode: U+3000 and U+00A0 are cut off, and "ÅSA" becomes "åsa".
TEST(FollowUpEmail, OneAddressTrimmedWithItsAddressPartLowerCased) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"me@example.com", "me@example.com"},
      {"  Me@Example.COM \t", "me@example.com"},
      {"Me Myself <ME@example.com>", "me@example.com"},
      {"\"Last, First\" <first@example.com>", "first@example.com"},
      {"", ""},
      {"   ", ""},
      {"not an address", ""},
      {"a@example.com, b@example.com", ""},
      {"@example.com", ""},
      {"Éva <Éva@Example.com>", "éva@example.com"},
      {"\u3000ÅSA@example.se\u00A0", "åsa@example.se"},
  };
  for (const auto& c : cases) EXPECT_EQ(followUpEmail(c.in), c.out) << c.in;
}

// m2 and m3 share the date 11:00, and the larger id wins. m4 and m5 are later but do not count,
// one being a draft and the other from bob.
TEST(FollowUpBaseline, LatestSentMessageWithTheLargerIdOnEqualDates) {
  const std::string me = "me@example.com";
  std::vector<followUpMessage> thread{
      message("m1", "2026-01-01T10:00:00Z", me),
      message("m3", "2026-01-01T11:00:00Z", me),
      message("m2", "2026-01-01T11:00:00Z", me),
      message("m4", "2026-01-01T12:00:00Z", me, {}, true),
      message("m5", "2026-01-01T13:00:00Z", "bob@example.com", {me}),
  };
  auto baseline = latestFollowUpOutgoing(me, thread);
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->ID, "m3");
  EXPECT_FALSE(latestFollowUpOutgoing("other@example.com", {message("x", "2026-01-01T10:00:00Z", me)}));

  FollowUp r;
  r.baselineMessageId = "m3";
  r.baselineDate = "2026-01-01T11:00:00Z";
  // r1 and r2 tie at 14:00, and here the smaller id wins, the reverse of the baseline rule. r0 has
  // the baseline's own date, and r9 is later and has no sender.
  std::vector<followUpMessage> replies{
      message("r2", "2026-01-01T14:00:00Z", "bob@example.com", {me}),
      message("r1", "2026-01-01T14:00:00Z", "carol@example.com", {"ME@EXAMPLE.COM"}),
      message("r0", "2026-01-01T11:00:00Z", "bob@example.com", {me}),
      message("r9", "2026-01-01T15:00:00Z", "", {me}),
  };
  EXPECT_EQ(followUpReply(me, replies, r), "r1");
  // The account's address and the reply's recipient differ only in the case of a non-ASCII letter.
  const std::string eva = followUpEmail("Éva@example.com");
  EXPECT_EQ(followUpReply(eva, {message("e1", "2026-01-01T14:00:00Z", "bob@example.com", {"éva@example.com"})}, r),
            "e1");
  // With an unreadable baseline date nothing can be called later, so no answer is reported.
  r.baselineDate = "not a time";
  EXPECT_EQ(followUpReply(me, replies, r), "");
}
