// The Message-ID of a fetched header section (read as the import reads it) and INTERNALDATE.
#include <gtest/gtest.h>

#include "sync/mailsync/fetched_fields.hpp"

using namespace velmora::mailsync;

namespace {

// The id comes back without its angle brackets, and an empty string stands for every header that
// yields none: no such field, a value without brackets or with doubled ones, or one that ends
// before its closing bracket. The field name matches in any case, and a folded value is read from
// the next line.
TEST(HeaderMessageId, ReadsTheFieldAsTheImportDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Message-ID: <a@b>\r\n\r\n", "a@b"},
      {"message-id:<a@b>\r\n", "a@b"},
      {"Message-Id: <a@b> (sent by a list)\r\n\r\n", "a@b"},  // a comment does not hide the id
      {"Message-ID: (note) <x.y@z>\r\n", "x.y@z"},
      {"Message-ID:\r\n <folded@host>\r\n\r\n", "folded@host"},
      {"Message-ID: <<a@b>>\r\n", ""},
      {"Message-ID: a@b\r\n", ""},
      {"Message-ID: <cut-off-at-the-partial-fetch", ""},
      {"Subject: no id\r\n\r\n", ""},
      {"", ""},
  };
  for (const auto& [header, id] : cases) EXPECT_EQ(headerMessageId(header), id) << header;
}

// Quotes around field names make no difference, but the list itself must agree: another field, a
// shorter list or an empty section does not match.
TEST(SameSection, QuotedFieldNamesNameTheSameSection) {
  const std::string asked = "HEADER.FIELDS (DATE SUBJECT)";
  EXPECT_TRUE(sameSection("HEADER.FIELDS (DATE SUBJECT)", asked));
  EXPECT_TRUE(sameSection("HEADER.FIELDS (\"DATE\" \"SUBJECT\")", asked));
  EXPECT_FALSE(sameSection("HEADER.FIELDS (MESSAGE-ID)", asked));
  EXPECT_FALSE(sameSection("HEADER.FIELDS (DATE)", asked));
  EXPECT_FALSE(sameSection("", asked));
}

TEST(InternalDate, ServerFormsAndRefusals) {
  using namespace std::chrono;
  // Expected times are in UTC: midnight of the date plus the time of day.
  auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year_month_day{year{y}, month{m}, day{d}}) + hours(hh) + minutes(mm) + seconds(ss);
  };
  // The offset is subtracted to reach UTC, so 02:44:25 at -0700 becomes 09:44:25, and at +0130 it
  // becomes 01:14:25.
  EXPECT_EQ(parseInternalDate("17-Jul-1996 02:44:25 -0700"), at(1996, 7, 17, 9, 44, 25));
  EXPECT_EQ(parseInternalDate(" 7-Jul-1996 02:44:25 +0130"), at(1996, 7, 7, 1, 14, 25));
  EXPECT_EQ(parseInternalDate("7-Jul-1996 02:44:25 +0000"), at(1996, 7, 7, 2, 44, 25));
  // Besides malformed text, well-formed dates in the years 9999 and 1 must give no value.
  for (const char* bad : {"", "17-Jly-1996 02:44:25 -0700", "31-Feb-2020 00:00:00 +0000", "17-Jul-1996 25:00:00 +0000",
                          "17-Jul-1996 02:44:25 0700", "17-Jul-96 02:44:25 -0700", "17-Jul-1996 02:44:25 -07000",
                          "17-Jul-9999 02:44:25 +0000", "17-Jul-0001 02:44:25 +0000"})
    EXPECT_FALSE(parseInternalDate(bad).has_value()) << bad;
}

}  // namespace
