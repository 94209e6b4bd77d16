// The exact contracts of the calendar checks, which the assistant and the protocol service call
// directly.
#include <gtest/gtest.h>

#include "planner/calendar/calendar_checks.hpp"

namespace velmora {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// One sentence covers every refusal, so the caller cannot tell a malformed time from a reversed or
// overlong range by its text.
const char* const kTimeText = "Choose valid start and end times, with the end after the start.";

// The span limit is inclusive and the order strict. Offsets are applied before comparing:
// 10:00+01:00 is 09:00Z, so an end of 09:30Z passes and one of 09:00Z is refused as equal.
// Likewise 09:00-05:30 is 14:30Z, one minute before the accepted end. The .5 and .75 row fails if
// fractions are dropped, because both times then fall on the same second.
TEST(TimeRange, AcceptsOrderedRFC3339TimesWithinTheLongestSpan) {
  struct Case {
    const char* start;
    const char* end;
    Span longest;
    bool ok;
  } cases[] = {
      {"2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", daysSpan(7), true},
      {"2026-03-01T09:00:00Z", "2026-03-08T09:00:00Z", daysSpan(7), true},    // exactly the span
      {"2026-03-01T09:00:00Z", "2026-03-08T09:00:01Z", daysSpan(7), false},   // one second more
      {"2026-03-01T00:00:00Z", "2026-04-13T00:00:00Z", daysSpan(43), true},
      {"2026-03-01T00:00:00Z", "2026-04-13T00:00:01Z", daysSpan(43), false},
      {"2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z", daysSpan(7), false},   // end equal to start
      {"2026-03-01T10:00:00Z", "2026-03-01T09:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:00:00.5Z", "2026-03-01T09:00:00.75Z", daysSpan(7), true},
      {"2026-03-01T09:00:00.123456789Z", "2026-03-01T09:00:01Z", daysSpan(7), true},
      {"2026-03-01T10:00:00+01:00", "2026-03-01T09:30:00Z", daysSpan(7), true},  // offsets count
      {"2026-03-01T10:00:00+01:00", "2026-03-01T09:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:00:00-05:30", "2026-03-01T14:31:00Z", daysSpan(7), true},
      {"2026-03-01T09:00:00", "2026-03-01T10:00:00Z", daysSpan(7), false},     // no offset
      {"2026-03-01 09:00:00Z", "2026-03-01T10:00:00Z", daysSpan(7), false},
      {"2026-03-01t09:00:00Z", "2026-03-01T10:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:00Z", "2026-03-01T10:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:00:00.Z", "2026-03-01T10:00:00Z", daysSpan(7), false},
      {"2026-03-01T24:00:00Z", "2026-03-02T10:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:60:00Z", "2026-03-02T10:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:00:60Z", "2026-03-02T10:00:00Z", daysSpan(7), false},
      {"2026-02-29T09:00:00Z", "2026-03-02T10:00:00Z", daysSpan(7), false},  // no such day
      {"2028-02-29T09:00:00Z", "2028-03-02T10:00:00Z", daysSpan(7), true},
      {"2026-03-01T09:00:00+24:00", "2026-03-02T10:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:00:00+0100", "2026-03-02T10:00:00Z", daysSpan(7), false},
      {"2026-03-01T09:00:00Z ", "2026-03-02T10:00:00Z", daysSpan(7), false},
      {"", "2026-03-02T10:00:00Z", daysSpan(7), false},
      {"0001-01-01T00:00:00Z", "0001-01-02T00:00:00Z", daysSpan(7), false},  // outside what instants hold
      {"1000-01-01T00:00:00Z", "9999-01-01T00:00:00Z", daysSpan(366), false},
  };
  // Each refused row must also carry the exact sentence and the kProblem mark, so a refusal for
  // another reason with other wording would fail here.
  for (const auto& c : cases) {
    auto range = timeRange(c.start, c.end, c.longest);
    EXPECT_EQ(!range.error, c.ok) << c.start << " → " << c.end;
    if (range.error) {
      EXPECT_EQ(range.error->text(), kTimeText);
      EXPECT_TRUE(range.error->is(kProblem));
    }
  }
}

// Callers may read start and end after a refusal. Two well-formed times in the wrong order both
// come back parsed, and an unreadable one becomes kZeroInstant without spoiling the other.
TEST(TimeRange, GivesBothInstantsEvenWhenItRefuses) {
  auto range = timeRange("2026-03-01T10:00:00Z", "2026-03-01T09:00:00Z", daysSpan(7));
  ASSERT_TRUE(range.error);
  EXPECT_EQ(range.start, *parseRFC3339("2026-03-01T10:00:00Z"));
  EXPECT_EQ(range.end, *parseRFC3339("2026-03-01T09:00:00Z"));
  auto half = timeRange("nonsense", "2026-03-01T09:00:00Z", daysSpan(7));
  EXPECT_EQ(half.start, kZeroInstant);
  // Written as a plain number so the parser is checked against something other than itself:
  // 2026-03-01 is day 20513 since 1970, and 20513 × 86400 + 9 × 3600 = 1772355600.
  EXPECT_EQ(half.end.time_since_epoch(), seconds(1772355600));
}

// The end date is the first day not included, so equal dates describe an empty range and are
// refused. From 2026-03-01 to 2026-04-01 is 31 days and just fits; one day more does not. The
// 366-day rows work alike: 2027-03-02 is 366 days after 2026-03-01. A date-time is refused even
// when its date part is real.
TEST(ValidDateRange, NeedsRealDatesWithAnExclusiveEndWithinTheSpan) {
  struct Case {
    const char* start;
    const char* end;
    Span longest;
    bool ok;
  } cases[] = {
      {"2026-03-01", "2026-03-02", daysSpan(31), true},
      {"2026-03-01", "2026-04-01", daysSpan(31), true},
      {"2026-03-01", "2026-04-02", daysSpan(31), false},
      {"2026-03-01", "2026-03-01", daysSpan(31), false},
      {"2026-03-02", "2026-03-01", daysSpan(31), false},
      {"2026-02-29", "2026-03-02", daysSpan(31), false},
      {"2028-02-29", "2028-03-01", daysSpan(31), true},
      {"2026-04-31", "2026-05-02", daysSpan(31), false},
      {"2026-3-01", "2026-03-02", daysSpan(31), false},
      {"2026-03-01T00:00:00Z", "2026-03-02", daysSpan(31), false},
      {"26-03-01", "2026-03-02", daysSpan(31), false},
      {"2026-03-01", "2027-03-02", daysSpan(366), true},
      {"2026-03-01", "2027-03-03", daysSpan(366), false},
      {"", "", daysSpan(31), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validDateRange(c.start, c.end, c.longest), c.ok) << c.start << " " << c.end;
}

// An address must stand alone: display names, angle brackets, comments, quoted local parts and
// surrounding spaces are refused, not trimmed. Distinct means distinct after Unicode case folding,
// which is why STRASSE and straße count as one guest. An empty list passes. The NUL row gives its
// length of 16 because a plain literal would end at "ann@exa" and never test the embedded byte.
TEST(ValidGuestsLimit, AcceptsOnlyBareDistinctAddressesUpToTheLimit) {
  struct Case {
    std::vector<std::string> guests;
    std::size_t most;
    bool ok;
  } cases[] = {
      {{}, 20, true},
      {{"ann@example.com"}, 20, true},
      {{"ann@example.com", "bob@example.com"}, 1, false},
      {{"ann.lee+work@mail.example.com", "o'neil@example.org", "x@localhost"}, 20, true},
      {{"Ann <ann@example.com>"}, 20, false},
      {{"<ann@example.com>"}, 20, false},
      {{" ann@example.com"}, 20, false},
      {{"ann@example.com "}, 20, false},
      {{"ann@example.com", "ANN@Example.com"}, 20, false},
      {{"ann@example.com (Ann)"}, 20, false},
      {{"\"ann lee\"@example.com"}, 20, false},
      {{"ann@example.com\r\n"}, 20, false},
      {{std::string("ann@exa\0mple.com", 16)}, 20, false},
      {{"annexample.com"}, 20, false},
      {{"ann@"}, 20, false},
      {{"@example.com"}, 20, false},
      {{"ann..lee@example.com"}, 20, false},
      {{".ann@example.com"}, 20, false},
      {{"ann@example..com"}, 20, false},
      {{"ann,bob@example.com"}, 20, false},
      {{"ann@[192.0.2.1]"}, 20, true},
      {{"jörg@example.com"}, 20, true},
      {{"Éva@example.com", "éva@example.com"}, 20, false},  // one guest in two cases
      {{"STRASSE@example.com", "straße@example.com"}, 20, false},
      {{"j\xC3@example.com"}, 20, false},  // broken UTF-8
      {{std::string(242, 'a') + "@example.com"}, 20, true},   // 254 bytes
      {{std::string(243, 'a') + "@example.com"}, 20, false},  // 255 bytes
  };
  // The brackets make stray spaces and the borders between guests visible in a failure message.
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& g : c.guests) shown += "[" + g + "]";
    EXPECT_EQ(validGuestsLimit(c.guests, c.most), c.ok) << shown;
  }
  // Twenty guests sit exactly on the limit and must pass; the twenty-first is a new, valid
  // address, so only the count can cause the refusal.
  std::vector<std::string> twenty, twentyOne;
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twentyOne).push_back("g" + std::to_string(i) + "@example.com");
  // The loop put only g20 into twentyOne; this places g0 to g19 before it.
  twentyOne.insert(twentyOne.begin(), twenty.begin(), twenty.end());
  EXPECT_TRUE(validGuestsLimit(twenty, 20));
  EXPECT_FALSE(validGuestsLimit(twentyOne, 20));
}

// Fields left out stay empty, so a row names only what it tests.
calendarAttendee attendee(std::string email, std::string status = "", std::string name = "") {
  calendarAttendee a;
  a.email = std::move(email);
  a.responseStatus = std::move(status);
  a.displayName = std::move(name);
  return a;
}

// Order and letter case do not matter, but both sides must cover each other. A guest missing from
// the attendees fails, and so does an attendee missing from the guests. The accented rows fail
// under ASCII-only lowercasing, which leaves É and Å unchanged.
TEST(SameGuestEmails, ComparesAddressSetsRegardlessOfCase) {
  struct Case {
    std::vector<std::string> guests;
    std::vector<calendarAttendee> attendees;
    bool same;
  } cases[] = {
      {{}, {}, true},
      {{"ann@example.com"}, {attendee("ANN@example.com")}, true},
      {{"ann@example.com", "bob@example.com"}, {attendee("bob@example.com"), attendee("ann@example.com")}, true},
      {{"ann@example.com"}, {}, false},
      {{}, {attendee("ann@example.com")}, false},
      {{"ann@example.com"}, {attendee("bob@example.com")}, false},
      {{"ann@example.com", "bob@example.com"}, {attendee("ann@example.com")}, false},
      {{"éva@example.com"}, {attendee("Éva@example.com")}, true},
      {{"ÅSA@example.se"}, {attendee("åsa@example.se")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameGuestEmails(c.guests, c.attendees), c.same);
}

TEST(MergeCalendarAttendees, KeepsExistingRecordsWholeAndAddsBareNewGuests) {
  // Fills fields beyond email and status, so a merge that copied only selected fields would lose
  // one of them and fail.
  calendarAttendee room = attendee("Room.4@Resource.example.com", "accepted", "Room 4");
  room.resource = true;
  room.additionalGuests = 2;
  room.comment = "booked";
  std::vector<calendarAttendee> existing{attendee("Ann@Example.com", "accepted", "Ann"), room,
                                         attendee("gone@example.com", "declined"),
                                         attendee("ann@example.com", "tentative", "Ann again")};
  auto merged = mergeCalendarAttendees({"room.4@resource.example.com", "new@example.com", "ANN@example.com"}, existing);
  // Asserted, not expected, because the indexing below would read past the end of a shorter
  // result.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].email, "Room.4@Resource.example.com");  // the record's own spelling
  EXPECT_EQ(merged[0].responseStatus, "accepted");
  EXPECT_TRUE(merged[0].resource);
  EXPECT_EQ(merged[0].additionalGuests, 2);
  EXPECT_EQ(merged[0].comment, "booked");
  EXPECT_EQ(merged[0].displayName, "Room 4");
  EXPECT_EQ(merged[1].email, "new@example.com");
  // Compares the whole encoding to show that a new guest carries an address and nothing else:
  // unset fields are left out, not sent as empty values or as a reply the guest never gave.
  EXPECT_EQ(json::encode(merged[1]).text, R"({"email":"new@example.com"})");
  EXPECT_EQ(merged[2].email, "ann@example.com");  // the later duplicate wins
  EXPECT_EQ(merged[2].responseStatus, "tentative");
  // An empty guest list means no attendees; it does not mean that the existing ones are kept.
  EXPECT_TRUE(mergeCalendarAttendees({}, existing).empty());
  // A guest written in another case of a non-ASCII address keeps the attendee's answer.
  auto accented = mergeCalendarAttendees({"éva@example.com"}, {attendee("Éva@example.com", "accepted", "Éva")});
  ASSERT_EQ(accented.size(), 1u);
  EXPECT_EQ(accented[0].responseStatus, "accepted");
  EXPECT_EQ(accented[0].email, "Éva@example.com");
}

// The rows pin both ends of each length: existing event ids 1 to 1024, new event ids exactly 32,
// conference ids 16 to 128, entity tags 1 to 1024. New ids use digits and lowercase a to v only,
// which gives 10 + 22 = 32 symbols. Entity tags allow spaces and printable ASCII but no control or
// non-ASCII bytes, and the quotes are not required, as the row of 1024 letters shows.
TEST(Identifiers, EventIdsConferenceIdsAndEntityTagsHaveTheirForms) {
  struct Case {
    bool (*check)(std::string_view);
    std::string text;
    bool ok;
  } cases[] = {
      {validExistingEventID, "abc_DEF-123", true},
      {validExistingEventID, std::string(1024, 'a'), true},
      {validExistingEventID, std::string(1025, 'a'), false},
      {validExistingEventID, "", false},
      {validExistingEventID, "abc/def", false},
      {validExistingEventID, "abc def", false},
      {validExistingEventID, "abc.def", false},
      {validExistingEventID, "événement", false},
      {validNewEventID, "0123456789abcdefghijklmnopqrstuv", true},
      {validNewEventID, "0123456789abcdefghijklmnopqrstuw", false},  // w is no base-32 digit here
      {validNewEventID, "0123456789ABCDEFGHIJKLMNOPQRSTUV", false},
      {validNewEventID, "0123456789abcdefghijklmnopqrstu", false},
      {validNewEventID, "0123456789abcdefghijklmnopqrstuv0", false},
      {validConferenceRequestID, "req_0123456789ab", true},
      {validConferenceRequestID, "req-012345678ab", false},  // 15 characters
      {validConferenceRequestID, std::string(128, 'Z'), true},
      {validConferenceRequestID, std::string(129, 'Z'), false},
      {validConferenceRequestID, "req 0123456789abc", false},
      {validEtag, "\"3181161784712000\"", true},
      {validEtag, "W/\"x y~\"", true},
      {validEtag, "", false},
      {validEtag, "\"a\tb\"", false},
      {validEtag, "\"a\x7F\"", false},
      {validEtag, "\"é\"", false},
      {validEtag, std::string(1024, 'e'), true},
      {validEtag, std::string(1025, 'e'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << c.text;
}

// A good colour comes back unchanged, its letter case included; anything else becomes an empty
// string, not an error. The short form #fff is refused and not widened.
TEST(SafeGoogleColor, KeepsOnlyHashAndSixHexDigits) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"#a4bdfc", "#a4bdfc"}, {"#A4BDFC", "#A4BDFC"}, {"#fff", ""},           {"red", ""},
      {"a4bdfc", ""},         {"#a4bdfg", ""},        {"#a4bdfc0", ""},       {"", ""},
      {"#a4bdf;", ""},        {"url(#x)", ""},        {" #a4bdfc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeGoogleColor(c.in), c.out) << c.in;
}

// An unreadable dateTime does not end the search: the date is tried next, and kZeroInstant is the
// answer only when both fail. An all-day event starts at midnight UTC, whatever zone the calendar
// has.
TEST(EventStartTime, DateTimeThenDateThenTheZeroInstantFirst) {
  calendarEvent timed, allDay, broken, both;
  // The offset is taken off and the fraction kept: 09:00:00.250+01:00 becomes 08:00:00.25Z.
  timed.start.dateTime = "2026-03-01T09:00:00.250+01:00";
  allDay.start.date = "2026-03-01";
  broken.start.dateTime = "yesterday";
  both.start.dateTime = "not a time";
  both.start.date = "2026-02-28";
  EXPECT_EQ(eventStartTime(timed), *parseRFC3339("2026-03-01T08:00:00.25Z"));
  EXPECT_EQ(eventStartTime(allDay), *parseRFC3339("2026-03-01T00:00:00Z"));
  EXPECT_EQ(eventStartTime(broken), kZeroInstant);
  EXPECT_EQ(eventStartTime(both), *parseRFC3339("2026-02-28T00:00:00Z"));
  // Events without a usable start must sort before real ones, so the zero instant has to lie
  // earlier than 1700 and not at the 1970 epoch.
  EXPECT_LT(eventStartTime(broken), *parseRFC3339("1700-01-01T00:00:00Z"));
}

// Derives both flags from the role: owner and writer can write and read, reader can only read, and
// another role such as freeBusyReader gets neither.
calendarResource calendar(std::string id, std::string role) {
  calendarResource c;
  c.id = std::move(id);
  c.accessRole = role;
  c.writable = role == "owner" || role == "writer";
  c.eventReadable = c.writable || role == "reader";
  return c;
}

// With no request, the calendars come back in listed order; with one, in requested order with
// repeats dropped, so b, a, b gives b, a. The readable filter applies to both: busy is chosen when
// readableOnly is false and refused when it is true. Unknown and unreadable ids share one message.
TEST(CalendarIDs, ChoosesRequestedOrAllCalendarsWithinFifty) {
  // "a" and "A" are separate calendars, so folding case would merge two entries or let the request
  // for "B" succeed.
  std::vector<calendarResource> calendars{calendar("a", "owner"), calendar("b", "reader"),
                                          calendar("busy", "freeBusyReader"), calendar("A", "owner")};
  const std::string unavailable = "Select calendars available to this Google account.";
  struct Case {
    std::vector<std::string> requested;
    bool readableOnly;
    std::vector<std::string> chosen;  // empty with an error
    std::string error;
  } cases[] = {
      {{}, true, {"a", "b", "A"}, ""},
      {{}, false, {"a", "b", "busy", "A"}, ""},
      {{"b", "a", "b"}, true, {"b", "a"}, ""},
      {{"busy"}, false, {"busy"}, ""},
      {{"busy"}, true, {}, unavailable},
      {{"B"}, true, {}, unavailable},  // ids compare exactly
      {{"missing"}, false, {}, unavailable},
  };
  for (const auto& c : cases) {
    auto chosen = calendarIDs(c.requested, calendars, c.readableOnly);
    if (c.error.empty()) {
      // Stops the test before a failed result is dereferenced below.
      ASSERT_TRUE(chosen) << chosen.error().text();
      std::vector<std::string> ids;
      for (const auto& cal : *chosen) ids.push_back(cal.id);
      EXPECT_EQ(ids, c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(), c.error);
      EXPECT_TRUE(chosen.error().is(kProblem));
    }
  }
}

// The limit of 50 is applied at different points. Requested ids are counted as sent, so 51 copies
// of c1 are refused although they name one calendar, while 50 copies pass and give one. With no
// request, only calendars that survive the readable filter count.
TEST(CalendarIDs, CountsRequestsBeforeRepeatsAndListsAfterFiltering) {
  std::vector<calendarResource> many;
  for (int i = 0; i < 50; ++i) many.push_back(calendar("c" + std::to_string(i), "reader"));
  EXPECT_TRUE(calendarIDs({}, many, true));
  std::vector<std::string> fiftyOne(51, "c1");
  auto refused = calendarIDs(fiftyOne, many, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Select at most 50 calendars at a time.");
  std::vector<std::string> fifty(50, "c1");
  ASSERT_TRUE(calendarIDs(fifty, many, true));
  EXPECT_EQ(calendarIDs(fifty, many, true)->size(), 1u);

  many.push_back(calendar("hidden", "freeBusyReader"));
  EXPECT_TRUE(calendarIDs({}, many, true));  // the 51st is not readable
  // Now 52 calendars are listed and 51 are readable, one over the limit. The message differs from
  // the one above because the user sent no selection to shorten.
  many.push_back(calendar("c50", "owner"));
  auto tooMany = calendarIDs({}, many, true);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(),
            "This Google account has more than 50 readable calendars. Select up to 50 calendars for this request.");

  // A calendar listed twice: the later entry counts.
  std::vector<calendarResource> twice{calendar("x", "reader"), calendar("x", "freeBusyReader")};
  // The reader entry alone would have been accepted, so this refusal shows that the later
  // freeBusyReader entry replaced it.
  EXPECT_FALSE(calendarIDs({"x"}, twice, true));
}

// Names must match the database exactly, in letter case and without stray spaces. Absolute paths,
// parent steps and doubled slashes are refused even where they would lead to a real zone file. The
// name zone.tab belongs to a table beside the zones, so the existence of a file is not enough.
// Plus signs, hyphens, underscores and several levels remain valid.
TEST(ZoneLoads, LooksNamesUpInTheZoneDatabaseAndNeverAsPaths) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"", true},  // UTC
      {"UTC", true},
      {"Europe/Berlin", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+5", true},
      {"America/Port-au-Prince", true},
      {"Mars/Olympus_Mons", false},
      {"europe/berlin", false},
      {"Europe/Berlin ", false},
      {"../../../../etc/passwd", false},
      {"/usr/share/zoneinfo/Europe/Berlin", false},
      {"Europe/../Europe/Berlin", false},
      {"Europe//Berlin", false},
      {"zone.tab", false},
      {"Local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zoneLoads(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace velmora
