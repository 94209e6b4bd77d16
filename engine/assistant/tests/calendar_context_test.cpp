// Local days in zones whose midnight is skipped or repeated, and the times of a visible range.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "assistant/calendar_context.hpp"

namespace velmora::assistant {
namespace {

Instant at(const char* text) { return *parseRFC3339(text); }

TEST(LocalDay, MidnightThatIsSkippedOrRepeatedStillGivesTheDay) {
  struct Case {
    const char* zone;
    const char* instant;  // a moment of the day in question
    const char* start;    // the earliest instant of that local day
    const char* end;      // the earliest instant of the next
  };
  for (const auto& c : std::vector<Case>{
           // Santiago: clocks go from 24:00 to 01:00 on 2024-09-08 (midnight skipped).
           {"America/Santiago", "2024-09-08T15:00:00Z", "2024-09-08T04:00:00Z", "2024-09-09T03:00:00Z"},
           // Santiago: 24:00 back to 23:00 at the end of 2024-04-06, a 25-hour day.
           {"America/Santiago", "2024-04-06T12:00:00Z", "2024-04-06T03:00:00Z", "2024-04-07T04:00:00Z"},
           // Cairo: midnight skipped on 2023-04-28.
           {"Africa/Cairo", "2023-04-28T10:00:00Z", "2023-04-27T22:00:00Z", "2023-04-28T21:00:00Z"},
           // Havana: midnight skipped on 2024-03-10.
           {"America/Havana", "2024-03-10T12:00:00Z", "2024-03-10T05:00:00Z", "2024-03-11T04:00:00Z"},
           // Azores: 01:00 becomes 00:00 on 2024-10-27 (midnight repeated).
           {"Atlantic/Azores", "2024-10-27T12:00:00Z", "2024-10-27T00:00:00Z", "2024-10-28T01:00:00Z"},
           {"UTC", "2024-10-27T12:00:00Z", "2024-10-27T00:00:00Z", "2024-10-28T00:00:00Z"},
           // Berlin on its spring change: a 23-hour day.
           {"Europe/Berlin", "2024-03-31T12:00:00Z", "2024-03-30T23:00:00Z", "2024-03-31T22:00:00Z"},
       }) {
    const date::time_zone* zone = loadZone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    DayWindow day{};
    ASSERT_NO_THROW(day = localDayWindow(at(c.instant), zone)) << c.zone;
    EXPECT_EQ(formatRFC3339Nano(day.start), c.start) << c.zone << " " << c.instant;
    EXPECT_EQ(formatRFC3339Nano(day.end), c.end) << c.zone << " " << c.instant;
  }
}

TEST(LocalDay, ZonesByNameAndVisibleTimes) {
  EXPECT_NE(loadZone(""), nullptr);
  EXPECT_EQ(loadZone("Local"), nullptr);
  EXPECT_EQ(loadZone("Mars/Olympus"), nullptr);
  const date::time_zone* santiago = loadZone("America/Santiago");
  EXPECT_EQ(formatRFC3339Nano(*parseVisibleCalendarTime("2024-09-08", santiago)), "2024-09-08T04:00:00Z");
  EXPECT_TRUE(parseVisibleCalendarTime("2024-09-08T10:00:00+02:00", santiago));
  EXPECT_FALSE(parseVisibleCalendarTime("2024-09-08T10:00+02:00", santiago));
  EXPECT_FALSE(parseVisibleCalendarTime("2024-02-30", santiago));
  EXPECT_EQ(formatWithOffset(at("2024-09-08T04:00:00Z"), santiago), "2024-09-08T01:00:00-03:00");
  EXPECT_EQ(calendarEventId("acc", "primary", "evt").size(), 25u);
  EXPECT_EQ(calendarEventId("acc", "primary", "evt"), calendarEventId("acc", "primary", "evt"));
  EXPECT_NE(calendarEventId("acc", "primary", "evt"), calendarEventId("acc", "primaryevt", ""));
}

}  // namespace
}  // namespace velmora::assistant
