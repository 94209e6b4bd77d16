/*
 * Pins down the time functions with tables of inputs and expected texts. Parsing is checked by
 * formatting the result again, so those cases cover both directions and the change to UTC.
 */
#include "core/base/times.hpp"

#include <gtest/gtest.h>

using namespace velmora;

// With an offset the clock time moves to UTC: 12:30 at +02:30 becomes 10:00Z, and 00:30 at -01:00
// becomes 01:30Z. Refused inputs include a date that does not exist, a missing zone, ten fraction
// digits and trailing text.
TEST(RFC3339, ParsesAndNormalisesToUTC) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: refused
  };
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.500Z", "2026-03-01T10:00:00.5Z"},
      {"2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.123456789Z", "2026-03-01T10:00:00.123456789Z"},
      {"2026-03-01T12:30:00+02:30", "2026-03-01T10:00:00Z"},
      {"2026-03-01T00:30:00-01:00", "2026-03-01T01:30:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2026-02-29T10:00:00Z", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"2026-03-01T10:00:60Z", nullptr},
      {"2026-03-01T10:00:00", nullptr},
      {"2026-03-01 10:00:00Z", nullptr},
      {"2026-03-01T10:00:00.Z", nullptr},
      {"2026-03-01T10:00:00.1234567890Z", nullptr},
      {"2026-03-01T10:00:00+0200", nullptr},
      {"2026-03-01T10:00:00Zjunk", nullptr},
      {"2026-3-01T10:00:00Z", nullptr},
      {"2261-12-31T23:59:59Z", "2261-12-31T23:59:59Z"},
      {"2999-01-01T00:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Names the input in any failure below, as the loop shares its lines between all cases.
    SCOPED_TRACE(c.in);
    auto t = parseRFC3339(c.in);
    if (!c.utc) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(formatRFC3339Nano(*t), c.utc);
  }
}

// 2024 is a leap year and 2026 is not, so 29 February is good in one and bad in the other. Short
// fields and trailing characters are refused as well.
TEST(CalendarDates, OnlyDaysThatExistInTheFixedForm) {
  for (auto good : {"2026-01-31", "2024-02-29", "0001-01-01"}) EXPECT_TRUE(validCalendarDate(good)) << good;
  for (auto bad : {"2026-02-30", "2026-02-29", "2026-13-01", "2026-00-10", "2026-1-01", "26-01-01", "2026-01-01T", "",
                   "2026/01/01"})
    EXPECT_FALSE(validCalendarDate(bad)) << bad;
}

// Only a start on 29 February needs the special rule; 28 February 2027 stays on the 28th although
// 2028 has a 29th.
TEST(OneYearLater, KeepsTheTimeOfDayAndMovesTheMissingLeapDayToTheFirstOfMarch) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"2026-12-15T10:30:00Z", "2027-12-15T10:30:00Z"},
      {"2028-02-29T23:59:59.5Z", "2029-03-01T23:59:59.5Z"},
      {"2027-02-28T00:00:00Z", "2028-02-28T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto from = parseRFC3339(c.from);
    ASSERT_TRUE(from);
    // oneYearAfter works in the system clock's own duration, so the parsed nanoseconds are
    // converted first and widened again for formatting.
    auto later = oneYearAfter(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*from));
    EXPECT_EQ(formatRFC3339Nano(Instant(later)), c.to);
  }
}
