// Creating and changing events over HTTP through the route table, against the fake API's entity
// tags and its Google-style merge of patches.
#include "planner/calendar/tests/calendar_fixture.hpp"

namespace velmora::testing {
namespace {

using J = nlohmann::json;

// An event id chosen by the client: 32 characters, ten digits and the letters a to v. Google
// accepts only this lower-case alphabet in such ids, and the same id in capitals is refused below.
const std::string kNewId = "0123456789abcdefghijklmnopqrstuv";
// Creating and changing share this sentence although their longest spans differ: 7 days for a new
// event, 366 days for a changed one.
const std::string kTimes = "Choose valid start and end times, with the end after the start.";
// The end date is exclusive, so an event of one day ends on the following date, and equal dates
// are refused.
const std::string kDates = "Choose valid all-day dates, with the exclusive end date after the start.";
const std::string kZone = "Choose a valid IANA time zone.";
// A calendar that is only readable and one that isn't in the list get the same sentence.
const std::string kWritable = "Choose a writable Google calendar.";
const std::string kPalette = "Choose a color from the Google Calendar palette.";
// The user's own fields, told by name.
const std::string kNoTitle = "Add a title for this event.";
// The limits count UTF-8 bytes rather than letters, which is why the sentences mention non-Latin
// text.
const std::string kLongTitle = "Shorten the event title to 500 bytes (fewer characters for non-Latin text).";
const std::string kLongDescription = "Shorten the description to 20,000 bytes (fewer characters for non-Latin text).";
const std::string kLongLocation =
    "Shorten the location or meeting link to 1,000 bytes (fewer characters for non-Latin text).";
const std::string kNamedGuest =
    "The guest “Bob <bob@example.com>” is not a plain email address. Enter only the address, such as name@example.com.";
const std::string kGuestTwice = "The guest “BOB@example.com” is listed twice. Remove the repeat from the guest list.";
// Used where the entry can't sensibly be quoted back, because it holds a line break or is too
// long. An entry with a display name is quoted in full instead.
const std::string kNotAGuest =
    "A guest in the guest list is not an email address. Enter only addresses, separated by commas.";
// Expected for both ways of losing the race: an entity tag that is already stale when the event is
// read, and a 412 from Google when another change lands between the read and the write.
const std::string kChanged =
    "This event changed in Google Calendar while you were editing it. Refresh and review the latest version before "
    "saving.";

// `n` Arabic letters, two UTF-8 bytes each.
std::string arabic(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "\u0628";
  return text;
}

// Gives each test one writable calendar, one that is only readable, and a palette. The helpers
// build requests that are valid as they stand, so a row changes just the member it is about and a
// refusal can be put down to that member.
class CalendarWriteRoutes : public CalendarFront {
 protected:
  // The base set-up runs first and the calendars are added on top. A test that calls api->reset()
  // loses them and has to add them again.
  void SetUp() override {
    CalendarFront::SetUp();
    calendar("work", "owner", "#111111");
    calendar("team", "reader");
    palette();
  }

  // A valid creation request. The blanks round the title are deliberate: they show that it is
  // trimmed before it is sent.
  static J meeting(J changes = J::object()) {
    J m{{"id", kNewId},
        {"calendarId", "work"},
        {"summary", "  Planning  "},
        {"description", "Agenda"},
        {"location", "Room 4"},
        {"start", "2026-03-02T10:00:00+01:00"},
        {"end", "2026-03-02T11:00:00+01:00"},
        {"timeZone", "Europe/Berlin"},
        {"guests", J::array({"bob@example.com"})}};
    // Merge-patch rules apply to the changes: arrays such as guests are replaced whole, and a null
    // removes the member instead of setting it to null.
    m.merge_patch(changes);
    return m;
  }

  // A stored timed event with attendees, as Google keeps it.
  void storedEvent(J changes = J::object()) {
    J e{{"id", "evt_1"},
        {"etag", "\"100\""},
        {"summary", "Review"},
        {"status", "confirmed"},
        {"colorId", "2"},
        {"start", {{"dateTime", "2026-03-02T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
        {"end", {{"dateTime", "2026-03-02T11:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}},
        {"attendees", J::array({{{"email", "Ann@Example.com"}, {"displayName", "Ann"}, {"responseStatus", "accepted"},
                                 {"organizer", true}},
                                {{"email", "bob@example.com"}, {"responseStatus", "declined"}, {"comment", "away"}}})}};
    e.merge_patch(changes);
    api->putEvent("work", e);
  }

  // A valid change request. Unlike meeting(), it sets members one by one, so a null stays in the
  // body as a null, and the text "<absent>" is what removes a member. Leaving a member out means
  // "keep the stored value", so tests need to express that separately from an empty value.
  static J change(J changes = J::object()) {
    J c{{"calendarId", "work"},
        {"etag", "\"100\""},
        {"summary", "Review"},
        {"start", "2026-03-02T12:00:00+01:00"},
        {"end", "2026-03-02T13:00:00+01:00"},
        {"timeZone", "Europe/Berlin"}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      // The type check has to come first, because get<std::string>() throws on a value that is not
      // a string.
      if (it->is_string() && it->get<std::string>() == "<absent>")
        c.erase(it.key());
      else
        c[it.key()] = *it;
    }
    return c;
  }

  Answer patch(const J& body, const std::string& id = "evt_1") {
    return call("PATCH", "/calendar/acc-gmail/events/" + id, body);
  }
};

// Uses each optional part at once. accountId is accepted in the request but is not passed on to
// Google, and conferenceRequestId becomes the requestId inside the conference data.
TEST_F(CalendarWriteRoutes, CreateSendsTheEventBodyAndAnswersItWithCalendarAndColours) {
  auto a = call("POST", "/calendar/acc-gmail/events",
                meeting({{"colorId", "10"}, {"sendInvitations", true}, {"addGoogleMeet", true},
                         {"conferenceRequestId", "req-0123456789abcdef"}, {"accountId", "acc-gmail"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto sent = api->requestsTo("POST", "/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/calendar/v3/calendars/work/events");
  // Invitations go out only because they were asked for and there is a guest to receive them; the
  // next test shows "none" when either is missing.
  EXPECT_EQ(sent[0].query["sendUpdates"], "all");
  // Google ignores conference data in a request that doesn't declare this version, so the meeting
  // link would silently not be made.
  EXPECT_EQ(sent[0].query["conferenceDataVersion"], "1");
  // Compared as text, not as parsed JSON, so the order of the members counts too. Reordering them
  // in the code under test would fail here.
  EXPECT_EQ(sent[0].body,
            R"({"id":"0123456789abcdefghijklmnopqrstuv","summary":"Planning","description":"Agenda","location":"Room 4",)"
            R"("start":{"dateTime":"2026-03-02T10:00:00+01:00","timeZone":"Europe/Berlin"},)"
            R"("end":{"dateTime":"2026-03-02T11:00:00+01:00","timeZone":"Europe/Berlin"},)"
            R"("attendees":[{"email":"bob@example.com"}],"guestsCanInviteOthers":false,"guestsCanModify":false,)"
            R"("conferenceData":{"createRequest":{"requestId":"req-0123456789abcdef",)"
            R"("conferenceSolutionKey":{"type":"hangoutsMeet"}}},"colorId":"10"})");
  auto j = a.json();
  EXPECT_EQ(j["id"], kNewId);
  EXPECT_EQ(j["calendarId"], "work");
  EXPECT_EQ(j["calendarColor"], "#111111");
  EXPECT_EQ(j["colorId"], "10");
  EXPECT_EQ(j["eventColor"], "#51b749");
  EXPECT_EQ(j["etag"], "\"3001\"");
  // The request held only a createRequest, so the entry points show that the answer is built from
  // Google's reply and not from what was sent.
  EXPECT_TRUE(j["conferenceData"].contains("entryPoints"));
  EXPECT_FALSE(j.contains("creator"));
}

// The all-day row runs from 2 March to 2 April, exclusive, which is 31 days, the longest accepted;
// 32 days are refused in the next test. Its zone is still set, but creation leaves it out of the
// date, whereas a change with dates and a zone is refused.
TEST_F(CalendarWriteRoutes, CreateSendsAllDayDatesNoZoneWhenEmptyAndInvitesOnlyGuests) {
  struct Case {
    const char* what;
    J changes;
    J start;  // as sent to Google
    std::string sendUpdates;
  } cases[] = {
      {"all-day", {{"start", ""}, {"end", ""}, {"startDate", "2026-03-02"}, {"endDate", "2026-04-02"}},
       {{"date", "2026-03-02"}}, "none"},
      {"no zone", {{"timeZone", ""}}, {{"dateTime", "2026-03-02T10:00:00+01:00"}}, "none"},
      {"invitations without guests", {{"sendInvitations", true}, {"guests", J::array()}},
       {{"dateTime", "2026-03-02T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}, "none"},
      // The longest location sent; one byte more is refused below.
      {"location of exactly 1000 bytes", {{"location", std::string(1000, 'l')}},
       {{"dateTime", "2026-03-02T10:00:00+01:00"}, {"timeZone", "Europe/Berlin"}}, "none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request log grows across the rows, so each row is measured against the count before it.
    auto before = api->requestsTo("POST", "/events").size();
    // Each case creates an event of its own: Google refuses an id it already holds.
    J changes = c.changes;
    // Replacing the last character with a digit keeps the id at 32 characters and within the
    // allowed alphabet. This works for up to ten rows, as a two-digit number would make the id too
    // long.
    changes["id"] = kNewId.substr(0, 31) + std::to_string(n++);
    auto a = call("POST", "/calendar/acc-gmail/events", meeting(changes));
    ASSERT_EQ(a.status, 200) << a.body;
    auto sent = api->requestsTo("POST", "/events");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().json()["start"], c.start);
    EXPECT_EQ(sent.back().query["sendUpdates"], c.sendUpdates);
    // Neither member was asked for, so neither may be sent, not even as an empty value.
    EXPECT_FALSE(sent.back().json().contains("conferenceData"));
    EXPECT_FALSE(sent.back().json().contains("colorId"));
  }
}

// Many rows sit just past a limit. 243 letters and the 12 characters of "@example.com" make a
// guest of 255 bytes. 1 March to 2 April is 32 days. The timed event ends 7 days and one second
// after its start. The blank title includes the ideographic space U+3000, so trimming has to know
// more than ASCII blanks.
TEST_F(CalendarWriteRoutes, CreateRefusesWhatItCannotSendWithItsSentence) {
  std::vector<std::string> twentyOne;
  for (int i = 0; i < 21; ++i) twentyOne.push_back("g" + std::to_string(i) + "@example.com");
  struct Case {
    const char* what;
    J body;
    std::string text;
  } cases[] = {
      {"id of another form", meeting({{"id", "0123456789ABCDEFGHIJKLMNOPQRSTUV"}}), "invalid request"},
      {"blank title", meeting({{"summary", " \t\u3000"}}), kNoTitle},
      {"title of 501 bytes", meeting({{"summary", std::string(501, 't')}}), kLongTitle},
      // 300 Arabic letters are 600 bytes: within a 500-character field, over the byte limit.
      {"title of 300 Arabic letters", meeting({{"summary", arabic(300)}}), kLongTitle},
      {"description of 20001 bytes", meeting({{"description", std::string(20001, 'd')}}), kLongDescription},
      {"location of 1001 bytes", meeting({{"location", std::string(1001, 'l')}}), kLongLocation},
      {"21 guests", meeting({{"guests", twentyOne}}), "Invite at most 20 guests. Remove 1 from the guest list."},
      {"guest with display name", meeting({{"guests", {"Bob <bob@example.com>"}}}), kNamedGuest},
      {"guest with leading blank", meeting({{"guests", {" bob@example.com"}}}),
       "The guest “ bob@example.com” is not a plain email address. Enter only the address, such as name@example.com."},
      {"guest with a line break", meeting({{"guests", {"bob@example.com\r\nBcc: eve@example.com"}}}), kNotAGuest},
      {"guest of 255 bytes", meeting({{"guests", {std::string(243, 'b') + "@example.com"}}}), kNotAGuest},
      {"case-only duplicate guests", meeting({{"guests", {"bob@example.com", "BOB@example.com"}}}), kGuestTwice},
      {"meeting without request id", meeting({{"addGoogleMeet", true}}), "invalid request"},
      {"unknown member", meeting({{"reminders", true}}), ""},
      {"all-day with a time", meeting({{"startDate", "2026-03-02"}, {"endDate", "2026-03-03"}}), kDates},
      {"all-day of 32 days", meeting({{"start", ""}, {"end", ""}, {"startDate", "2026-03-01"}, {"endDate", "2026-04-02"}}),
       kDates},
      {"all-day ending where it starts",
       meeting({{"start", ""}, {"end", ""}, {"startDate", "2026-03-01"}, {"endDate", "2026-03-01"}}), kDates},
      {"timed longer than 7 days", meeting({{"end", "2026-03-09T10:00:01+01:00"}}), kTimes},
      {"zone that does not exist", meeting({{"timeZone", "Europe/Atlantis"}}), kZone},
      {"zone as a path", meeting({{"timeZone", "../../etc/passwd"}}), kZone},
      {"calendar only readable", meeting({{"calendarId", "team"}}), kWritable},
      {"calendar not listed", meeting({{"calendarId", "elsewhere"}}), kWritable},
      {"colour outside the palette", meeting({{"colorId", "99"}}), kPalette},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = call("POST", "/calendar/acc-gmail/events", c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    // The row with an unknown member leaves its text empty, because only the refusal matters there
    // and not its wording.
    if (!c.text.empty()) {
      EXPECT_EQ(a.error(), c.text);
    }
  }
  // Holds for the calendar and colour rows as well, which can only be judged against the account's
  // list and the palette: these checks come before the event is sent.
  EXPECT_TRUE(api->requestsTo("POST", "/events").empty());
  // Exactly at the byte limit in two bytes a letter: taken.
  auto atLimit = call("POST", "/calendar/acc-gmail/events", meeting({{"summary", arabic(250)}}));
  EXPECT_EQ(atLimit.status, 200) << atLimit.body;
}

// A change takes two steps. The current event is read and compared with what the user was editing,
// and then the patch is sent on condition that the event is still at that version.
TEST_F(CalendarWriteRoutes, ChangeReadsTheEventThenPatchesItUnderItsEntityTag) {
  storedEvent();
  auto a = patch(change({{"description", ""}, {"sendInvitations", true}}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto read = api->requestsTo("GET", "/events/evt_1");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].query["maxAttendees"], "500");
  EXPECT_EQ(read[0].query["fields"],
            "id,etag,summary,description,start,end,location,status,htmlLink,colorId,hangoutLink,conferenceData,"
            "attendees(email,displayName,optional,resource,additionalGuests,comment,responseStatus),attendeesOmitted");
  auto written = api->requestsTo("PATCH", "/events/evt_1");
  ASSERT_EQ(written.size(), 1u);
  // Without this header, a change made by someone else after the read would be overwritten
  // unnoticed.
  EXPECT_EQ(written[0].headers["if-match"], "\"100\"");
  EXPECT_EQ(written[0].query["sendUpdates"], "all");
  EXPECT_EQ(written[0].query["conferenceDataVersion"], "1");
  // Only what was given is named, so the location and the guests stay as stored. An empty
  // description is sent because it means "clear it". The "date":null removes an all-day date that
  // the merge would otherwise leave beside the new time.
  EXPECT_EQ(written[0].body,
            R"({"summary":"Review","start":{"dateTime":"2026-03-02T12:00:00+01:00","timeZone":"Europe/Berlin","date":null},)"
            R"("end":{"dateTime":"2026-03-02T13:00:00+01:00","timeZone":"Europe/Berlin","date":null},"description":""})");
  auto j = a.json();
  EXPECT_EQ(j["id"], "evt_1");
  // The answer carries the new entity tag, which the next change has to send; the old one would be
  // refused as stale.
  EXPECT_EQ(j["etag"], "\"3001\"");
  EXPECT_EQ(j["colorId"], "2");  // none asked: the current colour
  EXPECT_EQ(j["eventColor"], "#7ae7bf");
  EXPECT_EQ(j["calendarId"], "work");
  // The request named no guests, and the stored replies to the invitation survive the change.
  EXPECT_EQ(j["attendees"][0]["responseStatus"], "accepted");
}

// Google merges a patch into the stored start and end, so the members of the old kind of time
// remain unless they are set to null. An event may not have both a date and a dateTime.
TEST_F(CalendarWriteRoutes, ChangeBetweenTimedAndAllDayIsAcceptedByGooglesMerge) {
  storedEvent();
  // What the merge does to a patch that names only the new kind of time.
  auto direct = testclient::call(api->port(), "PATCH", "/calendar/v3/calendars/work/events/evt_1", "t",
                                 R"({"start":{"date":"2026-03-02"},"end":{"date":"2026-03-03"}})");
  EXPECT_EQ(direct.status, 400);

  // The zone has to go together with the times, since a change that gives dates and a zone is
  // refused.
  auto allDay = patch(change({{"start", "<absent>"}, {"end", "<absent>"}, {"timeZone", "<absent>"},
                              {"startDate", "2026-03-02"}, {"endDate", "2026-03-03"}}));
  ASSERT_EQ(allDay.status, 200) << allDay.body;
  EXPECT_EQ(api->event("work", "evt_1")["start"], J::parse(R"({"date":"2026-03-02"})"));
  EXPECT_EQ(allDay.json()["end"], J::parse(R"({"date":"2026-03-03"})"));

  // The change to all-day moved the entity tag on, so the way back must use the tag from that
  // answer.
  auto timed = patch(change({{"etag", allDay.json()["etag"]}}));
  ASSERT_EQ(timed.status, 200) << timed.body;
  EXPECT_EQ(api->event("work", "evt_1")["start"],
            J::parse(R"({"dateTime":"2026-03-02T12:00:00+01:00","timeZone":"Europe/Berlin"})"));
}

// Guests arrive as bare addresses, while Google keeps a record for each attendee. A guest is
// matched without regard to case and keeps the stored record, so Ann stays "accepted". Bob is not
// in the first row's list and is dropped, and Carol is added with nothing but her address.
TEST_F(CalendarWriteRoutes, ChangeMergesGuestsIntoAttendeesKeepingTheirRecords) {
  struct Case {
    const char* what;
    J guests;
    J attendees;  // as sent; null: no attendees member
  } cases[] = {
      {"new guest, old in other case",
       {"ann@example.com", "carol@example.com"},
       J::parse(R"([{"email":"Ann@Example.com","displayName":"Ann","responseStatus":"accepted"},
                    {"email":"carol@example.com"}])")},
      {"same guests in other case", {"ANN@example.com", "Bob@Example.com"}, nullptr},
      {"every guest removed", J::array(), J::array()},
      {"guests not given", "<absent>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs the attendees in their original state, which the patch of the row before has
    // altered. The reset also clears the request log, so the patch is found at index 0.
    api->reset();
    calendar("work", "owner");
    palette();
    storedEvent();
    auto a = patch(change({{"guests", c.guests}}));
    ASSERT_EQ(a.status, 200) << a.body;
    auto sent = api->requestsTo("PATCH", "/events/evt_1").at(0).json();
    // Null and an empty array mean different things here. Null expects no attendees member, which
    // leaves the list alone, and this also covers the same guests written in other case. An empty
    // array removes everyone.
    if (c.attendees.is_null())
      EXPECT_FALSE(sent.contains("attendees")) << sent.dump();
    else
      EXPECT_EQ(sent["attendees"], c.attendees);
  }
}

// An empty colorId means "back to the calendar's colour". Google's merge drops a member only when
// it is null, so the empty text has to be turned into null on the way.
TEST_F(CalendarWriteRoutes, ChangeColourClearsWithNullAndAnswersThePaletteColour) {
  storedEvent();
  auto cleared = patch(change({{"colorId", ""}}));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(api->requestsTo("PATCH", "/events/evt_1").back().json()["colorId"].is_null());
  EXPECT_FALSE(cleared.json().contains("colorId"));
  // Looks at the stored event too, so that removing the colour from the answer alone would not
  // pass.
  EXPECT_FALSE(api->event("work", "evt_1").contains("colorId"));

  auto set = patch(change({{"colorId", "10"}, {"etag", cleared.json()["etag"]}}));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["eventColor"], "#51b749");
}

// The rows follow the stages of a change: a malformed request, then the calendar and palette, then
// the state of the stored event, and last the conditional write. A time needs a zone here,
// although creation accepts an empty one. The overlong row lasts 366 days and one hour.
TEST_F(CalendarWriteRoutes, ChangeRefusesWithItsSentenceAndLeavesTheEventAlone) {
  struct Case {
    const char* what;
    // An empty object stores the event unmodified, which is not the same as null.
    J stored;  // changes to the stored event; null: no stored event
    J body;
    std::string path;
    std::string text;
    // Scripted replies stand in for states the fake would not reach by itself: an answer about a
    // different event, and a 412 at the write although the read matched.
    std::vector<ScriptedAnswer> replies = {};
  } cases[] = {
      {"etag with a tab", J::object(), change({{"etag", "\"1\t0\""}}), "evt_1", "invalid request"},
      {"empty etag", J::object(), change({{"etag", ""}}), "evt_1", "invalid request"},
      {"event id with a dot", J::object(), change(), "evt.1", "invalid request"},
      {"blank title", J::object(), change({{"summary", "   "}}), "evt_1", kNoTitle},
      {"title of 300 Arabic letters", J::object(), change({{"summary", arabic(300)}}), "evt_1", kLongTitle},
      {"description of 20001 bytes", J::object(), change({{"description", std::string(20001, 'd')}}), "evt_1",
       kLongDescription},
      {"location of 1001 bytes", J::object(), change({{"location", std::string(1001, 'l')}}), "evt_1", kLongLocation},
      {"guests twice in other case", J::object(), change({{"guests", {"bob@example.com", "BOB@example.com"}}}), "evt_1",
       kGuestTwice},
      {"calendar id missing", J::object(), change({{"calendarId", ""}}), "evt_1", "invalid request"},
      {"guest with name", J::object(), change({{"guests", {"Bob <bob@example.com>"}}}), "evt_1", kNamedGuest},
      {"meeting without id", J::object(), change({{"addGoogleMeet", true}}), "evt_1", "invalid request"},
      {"time without zone", J::object(), change({{"timeZone", "<absent>"}}), "evt_1",
       "Choose valid start and end times and a time zone."},
      {"dates with a zone", J::object(), change({{"start", "<absent>"}, {"end", "<absent>"}, {"startDate", "2026-03-02"},
                                                 {"endDate", "2026-03-03"}}),
       "evt_1", kDates},
      {"one date only", J::object(),
       change({{"start", "<absent>"}, {"end", "<absent>"}, {"timeZone", "<absent>"}, {"startDate", "2026-03-02"}}),
       "evt_1", kDates},
      {"zone that does not exist", J::object(), change({{"timeZone", "Nowhere/Special"}}), "evt_1", kZone},
      {"longer than 366 days", J::object(), change({{"end", "2027-03-03T13:00:00+01:00"}}), "evt_1", kTimes},
      {"read-only calendar", J::object(), change({{"calendarId", "team"}}), "evt_1", kWritable},
      {"colour outside the palette", J::object(), change({{"colorId", "12"}}), "evt_1", kPalette},
      {"stale etag", J::object(), change({{"etag", "\"99\""}}), "evt_1", kChanged},
      {"cancelled event", {{"status", "cancelled"}}, change(), "evt_1",
       "This event was canceled or is no longer available to edit."},
      {"another event answered", J::object(), change(), "evt_1",
       "This event was canceled or is no longer available to edit.",
       {{"/events/evt_1", 200, R"({"id":"evt_2","etag":"\"100\""})", {}, "GET"}}},
      {"event gone", nullptr, change(), "evt_1",
       "Provider returned HTTP 404. Check authorization, API access, or rate limits, then refresh before retrying."},
      {"meeting already there", {{"conferenceData", {{"entryPoints", J::array()}}}},
       change({{"addGoogleMeet", true}, {"conferenceRequestId", "req-0123456789abcdef"}}), "evt_1",
       "This event already has conference details. Refresh before adding another meeting link."},
      {"no version from Google", {{"etag", ""}}, change(), "evt_1",
       "Google did not provide a version for this event. Refresh before editing."},
      {"guests changed while some omitted", {{"attendeesOmitted", true}}, change({{"guests", {"zed@example.com"}}}),
       "evt_1", "Google omitted some attendees from this event. Refresh it before changing the guest list."},
      {"changed between read and write", J::object(), change(), "evt_1", kChanged,
       {{"/events/evt_1", 412, "{}", {}, "PATCH"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the events, the request log and the calendars left from the row before, so the check
    // for patches below sees this row alone.
    api->reset();
    calendar("work", "owner");
    calendar("team", "reader");
    palette();
    if (!c.stored.is_null()) storedEvent(c.stored);
    for (const auto& r : c.replies) api->script(r);
    // Taken after the row's own changes are stored, so the comparison afterwards shows just what
    // the refused request did.
    auto before = api->event("work", "evt_1");
    auto a = patch(c.body, c.path);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error(), c.text);
    EXPECT_EQ(api->event("work", "evt_1"), before);
    // That row is the one where a patch must go out, since Google's 412 to it is what is being
    // tested. It is picked by its text, so renaming the row means changing this line as well.
    if (std::string(c.what) != "changed between read and write") {
      EXPECT_TRUE(api->requestsTo("PATCH", "/events/").empty());
    }
  }
}

}  // namespace
}  // namespace velmora::testing
