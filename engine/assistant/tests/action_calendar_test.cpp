// The calendar side of the assistant's actions against the fake Calendar API: free/busy lookups
// and their limits, event lookups, the re-read of the exact event an action changes, and the
// calendar writes themselves.
#include <gtest/gtest.h>

#include <filesystem>

#include "assistant/actions.hpp"
#include "assistant/settings.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/tests/fake_calendar_api.hpp"
#include "planner/planner.hpp"
#include "sync/syncer/syncer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_store.hpp"

namespace velmora::assistant {
namespace {

using Json = nlohmann::json;
constexpr const char* kAccount = "acc-cal";

// Runs a real store, syncer, planner and Actions against a fake Calendar API. The mail ports are
// stubs that succeed, so only the calendar side is exercised.
class ActionCalendar : public ::testing::Test {
 protected:
  // Builds from the bottom up: the syncer needs the store, the planner needs both, and the ports
  // of Actions take raw pointers to the store, settings and planner.
  void SetUp() override {
    auto opened = velmora::testing::openTestStore(scratch.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    Account a{kAccount, "Cal", "cal@gmail.example", "imap", "#000", std::nullopt};
    AccountSettings s;
    s.authType = "google";
    s.email = a.email;
    ASSERT_TRUE(store->CreateAccount(a, s));
    // Switches the assistant on through the same keychain object that the settings member reads.
    ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
    syncer = std::make_unique<Syncer>(*store, keychain, Syncer::Callbacks{}, false);
    // The planner gets a made-up token for each account and the fake's base address, so no sign-in
    // is needed and its calendar requests go to the fake.
    plan = std::make_shared<planner>(
        *store, *syncer, web::Client(planner::clientOptions()),
        [](const std::string& accountId) { return Result<std::string>("tok-" + accountId); }, api.base());
    ActionPorts ports;
    ports.store = store.get();
    ports.settings = &settings;
    ports.keychain = keychain;
    ports.plan = plan.get();
    ports.saveDraft = [](const Draft&) -> Result<std::string> { return std::string("d"); };
    ports.send = [](const Draft&) -> Status { return {}; };
    actions = std::make_unique<Actions>(std::move(ports));
    // The only account of the context; the test of the limits uses another id to see it refused.
    managed.context.accounts = {ActionAccount{kAccount, "cal@gmail.example", true, true}};
    request.mode = "chat";
    request.requestId = "req-calendar-0001";
    request.includeCalendar = true;
  }
  // Undoes SetUp in reverse, because the actions hold raw pointers to the planner and store, and
  // the planner and syncer hold references to what was built before them.
  void TearDown() override {
    actions.reset();
    plan.reset();
    syncer.reset();
    store.reset();
  }
  // Adds calendars "cal-0" to "cal-(n-1)", all with the owner role.
  void calendars(int n) {
    for (int i = 0; i < n; ++i)
      api.addCalendar({{"id", "cal-" + std::to_string(i)}, {"summary", "C"}, {"accessRole", "owner"}});
  }
  // One half-hour block at the start of each hour: busy(20, 3) runs from 00:00–00:30 to
  // 19:00–19:30 on 3 March. The text is pasted together, so the day must be a single digit and n
  // at most 24.
  static Json busy(int n, int day) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back({{"start", "2025-03-0" + std::to_string(day) + "T" + (i < 10 ? "0" : "") + std::to_string(i) +
                                    ":00:00Z"},
                      {"end", "2025-03-0" + std::to_string(day) + "T" + (i < 10 ? "0" : "") + std::to_string(i) +
                                  ":30:00Z"}});
    return list;
  }
  // The default window, 3 to 8 March, covers the busy times and events that the tests set up.
  AssistantAction lookup(const char* kind, const char* start = "2025-03-03T00:00:00Z",
                         const char* end = "2025-03-08T00:00:00Z") {
    AssistantAction a;
    a.kind = kind;
    a.accountId = kAccount;
    a.start = start;
    a.end = end;
    return a;
  }
  // Puts the same text into the request and the action, then passes the action as raw JSON, the
  // form in which prepareActions receives the model's actions.
  Result<std::vector<PreparedAction>> prepare(const std::string& text, AssistantAction a) {
    request.instructions = text;
    a.instruction = text;
    return actions->prepareActions({}, {json::Raw{json::encode(a).text}}, request, managed.context);
  }

  // Declared first, so removed whole after everything that writes into it; a parameterised test's
  // name has a '/', which must not become a folder of its own.
  velmora::testing::TempDir scratch;
  std::unique_ptr<Store> store;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  SettingsStore settings{keychain};
  std::unique_ptr<Syncer> syncer;
  velmora::testing::FakeCalendarAPI api;
  std::shared_ptr<planner> plan;
  std::unique_ptr<Actions> actions;
  ManagedRequest managed;
  GenerateRequest request;
};

// Three calendars with 20 blocks each offer 60 busy times and 40 are kept: all of cal-0 and cal-1,
// none of cal-2. That is why the last one belongs to cal-1 while the calendar count is still 3.
TEST_F(ActionCalendar, BusyTimesStopAtFortyAndMarkWhatIsMissing) {
  calendars(3);
  for (int i = 0; i < 3; ++i) api.setBusy("cal-" + std::to_string(i), busy(20, 3 + i));
  ASSERT_TRUE(actions->checkActionAvailability({}, managed, lookup("check_availability"), request));
  ASSERT_EQ(managed.context.availability.size(), 1u);
  const Availability& got = managed.context.availability[0];
  EXPECT_EQ(got.busy.size(), 40u);
  EXPECT_TRUE(got.partial);
  EXPECT_EQ(got.calendars, 3);
  EXPECT_EQ(got.busy.front().calendarId, "cal-0");
  EXPECT_EQ(got.busy.back().calendarId, "cal-1");
  ASSERT_EQ(managed.context.calendarLookups.size(), 1u);
  // The count of a lookup stands for events, so an availability check leaves it at 0 even with 40
  // busy times.
  EXPECT_EQ(managed.context.calendarLookups[0].count, 0);
  EXPECT_TRUE(managed.context.calendarLookups[0].partial);
  // One request asks for all the calendars together, in the order in which they were added.
  auto asked = api.requestsTo("POST", "/freeBusy");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].json()["items"], Json::parse(R"([{"id":"cal-0"},{"id":"cal-1"},{"id":"cal-2"}])"));
}

TEST_F(ActionCalendar, ACalendarLeftOutOfTheAnswerMakesThePartialResultOnly) {
  calendars(2);
  // The scripted answer names cal-0 only. The missing cal-1 must not fail the check or drop the
  // block of cal-0; it only sets the partial mark.
  api.script({"/freeBusy", 200,
              R"({"calendars":{"cal-0":{"busy":[{"start":"2025-03-03T09:00:00Z","end":"2025-03-03T10:00:00Z"}]}}})"});
  ASSERT_TRUE(actions->checkActionAvailability({}, managed, lookup("check_availability"), request));
  const Availability& got = managed.context.availability[0];
  EXPECT_TRUE(got.partial);
  ASSERT_EQ(got.busy.size(), 1u);
  EXPECT_EQ(json::encode(got.busy[0]).text,
            R"({"calendarId":"cal-0","start":"2025-03-03T09:00:00Z","end":"2025-03-03T10:00:00Z"})");
  // Counts the calendars that were asked about, not those that answered.
  EXPECT_EQ(got.calendars, 2);
}

TEST_F(ActionCalendar, AvailabilityWindowAndCalendarLimits) {
  // One more than the 50 calendars that a single check accepts.
  calendars(51);
  auto r = actions->checkActionAvailability({}, managed, lookup("check_availability"), request);
  ASSERT_FALSE(r);
  EXPECT_TRUE(api.requestsTo("POST", "/freeBusy").empty()) << "more than 50 calendars are refused before asking";
  auto tooLong = actions->checkActionAvailability(
      {}, managed, lookup("check_availability", "2025-03-01T00:00:00Z", "2025-03-08T00:00:01Z"), request);
  ASSERT_FALSE(tooLong);
  AssistantAction unlisted = lookup("check_availability");
  // This account is not listed in the context, so the lookup gets the plain refusal.
  unlisted.accountId = "acc-other";
  auto refused = actions->checkActionAvailability({}, managed, unlisted, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid request");
}

// An event lookup reads at most 20 events from at most 10 calendars; anything past either is
// left out and the lookup says it is partial.
struct EventLookupCase {
  const char* name;
  // Element k is the number of events in "cal-k", and the length of the list is the number of
  // calendars.
  std::vector<int> eventsPerCalendar;
  std::size_t found;
  std::size_t calendarsAsked;
  bool partial;
};

class EventLookupLimits : public ActionCalendar, public ::testing::WithParamInterface<EventLookupCase> {};

TEST_P(EventLookupLimits, StopAtTheirEdge) {
  const EventLookupCase& c = GetParam();
  for (std::size_t k = 0; k < c.eventsPerCalendar.size(); ++k) {
    const std::string id = "cal-" + std::to_string(k);
    api.addCalendar({{"id", id}, {"summary", "C"}, {"accessRole", "owner"}});
    // Event ids start at e0 in each calendar, so {12, 8} holds e0 to e7 twice. Finding all 20
    // shows that events are told apart by calendar as well as by id.
    for (int i = 0; i < c.eventsPerCalendar[k]; ++i)
      api.putEvent(id, {{"id", "e" + std::to_string(i)}, {"etag", "\"1\""}, {"summary", "Event"},
                        {"start", {{"dateTime", "2025-03-04T09:00:00Z"}}},
                        {"end", {{"dateTime", "2025-03-04T09:15:00Z"}}}});
  }
  ASSERT_TRUE(actions->findActionEvents({}, managed, lookup("find_events"), request));
  EXPECT_EQ(managed.context.events.size(), c.found);
  std::size_t asked = 0;
  // Sums the list requests of each calendar, which shows that the eleventh is not asked at all
  // rather than asked and then ignored.
  for (std::size_t k = 0; k < c.eventsPerCalendar.size(); ++k)
    asked += api.requestsTo("GET", "/calendars/cal-" + std::to_string(k) + "/events").size();
  EXPECT_EQ(asked, c.calendarsAsked);
  ASSERT_EQ(managed.context.calendarLookups.size(), 1u);
  EXPECT_EQ(managed.context.calendarLookups[0].count, static_cast<std::int64_t>(c.found));
  EXPECT_EQ(managed.context.calendarLookups[0].partial, c.partial);
}

// Each limit is tested at its edge and one past it: 12 + 8 = 20 events are complete, 12 + 9 = 21
// give 20 and partial; ten calendars are complete, eleven give 10 events from 10 calendars and
// partial. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    FindEvents, EventLookupLimits,
    ::testing::Values(EventLookupCase{"TwentyEventsAreAllFound", {12, 8}, 20, 2, false},
                      EventLookupCase{"TheTwentyFirstIsLeftOut", {12, 9}, 20, 2, true},
                      EventLookupCase{"TenCalendarsAreAllAsked", std::vector<int>(10, 1), 10, 10, false},
                      EventLookupCase{"TheEleventhCalendarIsNotAsked", std::vector<int>(11, 1), 10, 10, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds one calendar with a timed event without a title and an all-day event whose title starts
// with a tab, so the stored titles differ from their cleaned forms.
class ActionEvents : public ActionCalendar {
 protected:
  void SetUp() override {
    ActionCalendar::SetUp();
    api.addCalendar({{"id", "work"}, {"summary", "Work"}, {"accessRole", "owner"}});
    api.putEvent("work", {{"id", "standup"}, {"etag", "\"1\""}, {"summary", ""},
                          {"start", {{"dateTime", "2025-03-04T09:00:00Z"}}},
                          {"end", {{"dateTime", "2025-03-04T09:15:00Z"}}}});
    // The end date of an all-day event is exclusive: 5 to 7 March covers two days, the length the
    // move test expects to be kept.
    api.putEvent("work", {{"id", "offsite"}, {"etag", "\"2\""}, {"summary", "\tTeam offsite"},
                          {"start", {{"date", "2025-03-05"}}}, {"end", {{"date", "2025-03-07"}}},
                          {"attendees", Json::array({{{"email", "bo@example.com"}}})}});
  }
  // The events the user sees in the calendar view, cleaned as the context cleans them.
  void visible() {
    // Tests that call this can name an event by its plain calendar id; without it they need the
    // context id that a lookup gives.
    CalendarSnapshot v;
    v.accountId = kAccount;
    v.start = "2025-03-03";
    v.end = "2025-03-10";
    v.calendarIds = {"work"};
    // The titles are the cleaned ones, "Untitled event" for the empty title and "Team offsite"
    // without its tab. They differ from what the API returns, and that difference alone must not
    // look like a changed event.
    v.events = {SnapshotEvent{"standup", "work", "Untitled event", "", "2025-03-04T09:00:00Z",
                              "2025-03-04T09:15:00Z", "UTC", ""},
                SnapshotEvent{"offsite", "work", "Team offsite", "", "2025-03-05", "2025-03-07", "", ""}};
    managed.context.calendarContext = v;
  }
};

TEST_F(ActionEvents, FoundEventsAreNamedByTheirContextIdAndKeepTheirTag) {
  ASSERT_TRUE(actions->findActionEvents({}, managed, lookup("find_events"), request));
  ASSERT_EQ(managed.context.events.size(), 2u);
  const ContextEvent& first = managed.context.events[0];
  EXPECT_EQ(first.id.rfind("event:", 0), 0u);
  // The prefix "event:" has 6 characters and the rest of the id 24.
  EXPECT_EQ(first.id.size(), 6u + 24u);
  // The tag stays in the record although it is left out of the encoded form, since preparing a
  // change later compares it with the tag of the event as read again.
  EXPECT_EQ(first.etag, "\"1\"");
  EXPECT_EQ(json::encode(first).text.find("etag"), std::string::npos) << "the tag is never sent to the model";
  auto listed = api.requestsTo("GET", "/calendars/work/events");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].query["maxResults"], "20");
  EXPECT_EQ(listed[0].query["timeMin"], "2025-03-03T00:00:00Z");
  ASSERT_EQ(managed.context.calendarLookups.size(), 1u);
  EXPECT_EQ(managed.context.calendarLookups[0].count, 2);

  // Changed between the lookup and the action: refused.
  api.script({"/calendars/work/events/standup", 200,
              Json({{"id", "standup"}, {"etag", "\"9\""}, {"summary", ""},
                    {"start", {{"dateTime", "2025-03-04T09:00:00Z"}}}, {"end", {{"dateTime", "2025-03-04T09:15:00Z"}}}})
                  .dump(),
              {}, "GET"});
  // The scripted read gives the tag "9" where the lookup kept "1". Title and times are the same as
  // before, so the tag alone causes the refusal.
  AssistantAction rename;
  rename.kind = "update_event";
  rename.accountId = kAccount;
  rename.sourceID = first.id;
  rename.summary = "Daily standup";
  auto changed = prepare("rename it to Daily standup", rename);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "This event changed. Refresh Calendar and ask Zorvi again.");
}

TEST_F(ActionEvents, UntitledAndBlankTitledEventsCanBeChanged) {
  visible();
  AssistantAction rename;
  rename.kind = "update_event";
  rename.accountId = kAccount;
  rename.sourceID = "standup";
  rename.summary = "Daily standup";
  // The view says "Untitled event" and the API an empty title; the action must still be accepted
  // as meaning the same event.
  auto untitled = prepare("rename it to Daily standup", rename);
  ASSERT_TRUE(untitled) << untitled.error().text();
  EXPECT_EQ((*untitled)[0].update.summary, "Daily standup");
  EXPECT_EQ((*untitled)[0].update.etag, "\"1\"");
  // The action names no time, so the start is filled in from the event that was read.
  EXPECT_EQ((*untitled)[0].update.start, std::optional<std::string>("2025-03-04T09:00:00Z"));

  AssistantAction remove;
  remove.kind = "delete_event";
  remove.accountId = kAccount;
  remove.sourceID = "offsite";
  auto tabbed = prepare("delete the offsite", remove);
  ASSERT_TRUE(tabbed) << tabbed.error().text();
  // No executeAction call comes before this, so the status is the one that preparation sets.
  EXPECT_EQ((*tabbed)[0].result.status, kCompleted) << "guests without notify run at once";
  EXPECT_EQ((*tabbed)[0].result.guests, std::vector<std::string>{"bo@example.com"});
}

TEST_F(ActionEvents, AnAllDayEventMovedByItsStartKeepsItsLength) {
  visible();
  AssistantAction move;
  move.kind = "update_event";
  move.accountId = kAccount;
  move.sourceID = "offsite";
  move.start = "2025-03-20";
  auto moved = prepare("move the offsite to March 20", move);
  ASSERT_TRUE(moved) << moved.error().text();
  // The offsite lasts from 5 to 7 March, two days, so a new start on the 20th gives an end on the
  // 22nd although the action names no end.
  EXPECT_EQ((*moved)[0].update.startDate, std::optional<std::string>("2025-03-20"));
  EXPECT_EQ((*moved)[0].update.endDate, std::optional<std::string>("2025-03-22"));
  EXPECT_FALSE((*moved)[0].update.start);

  // The standup has clock times and the action still gives a bare date. Its old end can't be
  // combined with that, so both ends are asked for.
  move.sourceID = "standup";
  auto timed = prepare("move the standup to March 20", move);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().text(), "Specify both start and end when changing the event’s date format.");
}

TEST_F(ActionEvents, DeletionRunsWithTheTagItWasPreparedWith) {
  visible();
  AssistantAction remove;
  remove.kind = "delete_event";
  remove.accountId = kAccount;
  remove.sourceID = "standup";
  auto prepared = prepare("delete the standup", remove);
  ASSERT_TRUE(prepared) << prepared.error().text();
  // The fake answers the delete with 204 and no body, which must count as success.
  api.script({"/calendars/work/events/standup", 204, "", {}, "DELETE"});
  auto result = actions->executeAction({}, (*prepared)[0]);
  EXPECT_EQ(result.status, kCompleted) << result.message;
  // The message uses the title the user saw in the view, not the empty one that is stored.
  EXPECT_EQ(result.message,
            "Deleted “Untitled event” from your calendar. No invitation or cancellation emails were requested.");
  auto deletes = api.requestsTo("DELETE", "/calendars/work/events/standup");
  ASSERT_EQ(deletes.size(), 1u);
  // If-Match carries the tag seen at preparation, so the server can refuse the delete when the
  // event has changed since then.
  EXPECT_EQ(deletes[0].headers["if-match"], "\"1\"");
  EXPECT_EQ(deletes[0].query["sendUpdates"], "none");
}

TEST_F(ActionEvents, NewAndChangedEventsGoThroughTheCalendarRoutes) {
  visible();
  AssistantAction create;
  create.kind = "create_event";
  create.accountId = kAccount;
  create.summary = "Lunch";
  create.start = "2025-03-06T12:00:00Z";
  create.end = "2025-03-06T13:00:00Z";
  create.timeZone = "UTC";
  auto made = prepare("add Lunch on Thursday", create);
  ASSERT_TRUE(made) << made.error().text();
  // The action names no calendar, so it is taken from the view, which has exactly one selected.
  EXPECT_EQ((*made)[0].event.calendarId, "work") << "the one selected calendar of the visible view";
  auto created = actions->executeAction({}, (*made)[0]);
  EXPECT_EQ(created.status, kCompleted) << created.message;
  EXPECT_EQ(created.message, "Created “Lunch” on your calendar. No invitation or cancellation emails were requested.");
  auto inserts = api.requestsTo("POST", "/calendars/work/events");
  ASSERT_EQ(inserts.size(), 1u);
  // The event id is fixed during preparation and sent with the insert, so the result names the
  // event before the request is made.
  EXPECT_EQ(inserts[0].json()["id"], (*made)[0].result.id);

  AssistantAction rename;
  rename.kind = "update_event";
  rename.accountId = kAccount;
  rename.sourceID = "standup";
  rename.summary = "Daily standup";
  auto prepared = prepare("rename the standup to Daily standup", rename);
  ASSERT_TRUE(prepared) << prepared.error().text();
  auto updated = actions->executeAction({}, (*prepared)[0]);
  EXPECT_EQ(updated.status, kCompleted) << updated.message;
  auto patches = api.requestsTo("PATCH", "/calendars/work/events/standup");
  ASSERT_EQ(patches.size(), 1u);
  // A change is guarded by the tag from preparation in the same way as a deletion.
  EXPECT_EQ(patches[0].headers["if-match"], "\"1\"");
  // Reads the event back from the fake, which shows that the patch was applied and not just sent.
  EXPECT_EQ(api.event("work", "standup")["summary"], "Daily standup");
}

}  // namespace
}  // namespace velmora::assistant
