// Calendar context for the assistant: today's events of the Google calendars through a planner
// against the fake Calendar API, and the strict check and ranking of a visible range.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "assistant/calendar_context.hpp"
#include "assistant/planner_day_events.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/tests/fake_calendar_api.hpp"
#include "planner/planner.hpp"
#include "sync/syncer/syncer.hpp"
#include "testing/test_store.hpp"

namespace velmora::assistant {
namespace {

// Runs the calendar readers over a real store, syncer and planner, with an in-memory keychain and
// a fake Calendar API. SetUp seeds accounts whose type and stored grant differ, because those two
// facts decide which accounts are read. The first test goes through PlannerDayEvents and the
// planner to the fake API, then inspects the requests recorded there. The second hands snapshots
// straight to visibleCalendarContext, which takes the store but no planner.
class CalendarBrief : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs, and the two tests here, from opening the same
    // store directory.
    dir = std::filesystem::temp_directory_path() / ("velmora-assistant-cal-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto opened = velmora::testing::openTestStore(dir);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    for (const char* id : {"acc-a", "acc-b", "acc-c"}) addAccount(id, "google", 1);
    // Version 0 makes a Google account whose grant lacks the calendar scope field; the next
    // account has the field but the wrong type. Each fails one condition.
    addAccount("acc-old-grant", "google", 0);
    addAccount("acc-password", "password", 1);
    syncer = std::make_unique<Syncer>(*store, keychain, Syncer::Callbacks{}, false);
    // The token names its account, so an authorization header in a recorded request shows which
    // account was being read.
    plan = std::make_shared<planner>(
        *store, *syncer, web::Client(planner::clientOptions()),
        [](const std::string& accountId) { return Result<std::string>("tok-" + accountId); }, api.base());
  }
  void TearDown() override {
    // Torn down in reverse order of construction, since the planner was built from the syncer and
    // store, and the syncer from the store. The directory goes last, once the store is closed.
    plan.reset();
    syncer.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  void addAccount(const std::string& id, const std::string& authType, int grantVersion) {
    Account a{id, id + "@gmail.example", id + "@gmail.example", "imap", "#000", std::nullopt};
    AccountSettings s;
    s.authType = authType;
    s.email = a.email;
    ASSERT_TRUE(store->CreateAccount(a, s));
    nlohmann::json grant{{"clientId", "c"}, {"clientSecret", "s"}, {"refreshToken", "r"}};
    // Zero leaves the field out of the grant instead of writing 0.
    if (grantVersion) grant["calendarScopesVersion"] = grantVersion;
    ASSERT_TRUE(keychain->write(kKeychainService, "calendar:" + id, grant.dump()));
  }

  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::unique_ptr<Syncer> syncer;
  velmora::testing::FakeCalendarAPI api;
  std::shared_ptr<planner> plan;
};

// The fake serves the same calendars whatever the token, so three usable accounts offer 5 + 5 + 5
// events. The cap of eight takes five from acc-a, three from acc-b and none from acc-c.
TEST_F(CalendarBrief, TakesTodaysEventsOfUsedAccountsUpToEight) {
  api.addCalendar({{"id", "work"}, {"summary", "Work"}, {"accessRole", "owner"}});
  api.addCalendar({{"id", "hidden"}, {"summary", "Busy only"}, {"accessRole", "freeBusyReader"}});
  for (int i = 0; i < 5; ++i)
    api.putEvent("work", {{"id", "e" + std::to_string(i)},
                          {"summary", "Meeting " + std::to_string(i)},
                          {"status", i == 4 ? "confirmed" : "confirmed"},
                          {"start", {{"dateTime", "2024-03-31T10:00:00+02:00"}, {"timeZone", "Europe/Berlin"}}},
                          {"end", {{"dateTime", "2024-03-31T11:00:00+02:00"}}}});
  // Falls on the queried day, so its status alone must exclude it. If it counted, acc-a would give
  // six events and index 5 would no longer belong to acc-b.
  api.putEvent("work", {{"id", "gone"}, {"summary", "Cancelled"}, {"status", "cancelled"},
                        {"start", {{"date", "2024-03-31"}}}, {"end", {{"date", "2024-04-01"}}}});
  PlannerDayEvents reader(plan);
  const date::time_zone* berlin = loadZone("Europe/Berlin");
  DayWindow day = localDayWindow(*parseRFC3339("2024-03-31T12:00:00Z"), berlin);
  auto events = reader.events({}, {}, day, "Europe/Berlin");
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*events)[i].accountId, "acc-a");
  for (int i = 5; i < 8; ++i) EXPECT_EQ((*events)[i].accountId, "acc-b");
  EXPECT_EQ((*events)[0].id, calendarEventId("acc-a", "work", "e0"));
  EXPECT_EQ((*events)[0].providerId, "e0");
  EXPECT_EQ((*events)[0].timeZone, "Europe/Berlin");
  auto lists = api.requestsTo("GET", "/events");
  ASSERT_FALSE(lists.empty());
  // The offsets differ because Berlin changes its clocks that day: the bounds are 23:00Z on 30
  // March and 22:00Z on 31 March.
  EXPECT_EQ(lists[0].query["timeMin"], "2024-03-31T00:00:00+01:00");
  EXPECT_EQ(lists[0].query["timeMax"], "2024-04-01T00:00:00+02:00") << "a 23-hour day";
  EXPECT_EQ(lists[0].query["singleEvents"], "true");
  EXPECT_EQ(lists[0].query["maxResults"], "20");
  EXPECT_EQ(lists[0].headers["authorization"], "Bearer tok-acc-a");
  // The calendar with free/busy access must not be requested at all, not merely dropped from the
  // result.
  for (const auto& r : api.requests()) EXPECT_EQ(r.path.find("hidden"), std::string::npos);

  auto only = reader.events({}, {"acc-c"}, day, "Europe/Berlin");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->size(), 5u);
  // Naming accounts that cannot be used gives an empty success, not an error.
  auto none = reader.events({}, {"acc-old-grant", "acc-password"}, day, "Europe/Berlin");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CalendarBrief, VisibleRangesAreCheckedStrictlyAndRanked) {
  // The total is separate from the number of events, so a case can claim more than it carries. The
  // i % 7 keeps days within 1 to 7: event 44 starts on 3 March, inside the range.
  auto snapshot = [](int events, int total, bool truncated, bool partial) {
    CalendarSnapshot s;
    s.accountId = "acc-a";
    s.start = "2025-03-01T00:00:00Z";
    s.end = "2025-03-08T00:00:00Z";
    s.calendarIds = {"work", "home"};
    for (int i = 0; i < events; ++i)
      s.events.push_back({"e" + std::to_string(i), "work", "Event " + std::to_string(i), "", 
                          "2025-03-0" + std::to_string(1 + i % 7) + "T10:00:00Z",
                          "2025-03-0" + std::to_string(1 + i % 7) + "T11:00:00Z", "", ""});
    s.totalEvents = total;
    s.truncated = truncated;
    s.partial = partial;
    return s;
  };
  struct Case {
    const char* name;
    CalendarSnapshot snap;
    std::optional<AppContext> app;
    std::string error;  // empty: accepted
  };
  auto longRange = snapshot(1, 1, false, false);
  // 1 March to 13 April is 31 + 12 = 43 days, the longest range accepted; one more second is
  // refused.
  longRange.end = "2025-04-13T00:00:00Z";
  auto tooLong = longRange;
  tooLong.end = "2025-04-13T00:00:01Z";
  auto twice = snapshot(2, 2, false, false);
  twice.events[1].id = "e0";
  // Copied after both events became e0, so only the calendar differs. Event ids need to be unique
  // per calendar, not per snapshot.
  auto otherCalendar = twice;
  otherCalendar.events[1].calendarId = "home";
  auto password = snapshot(1, 1, false, false);
  // SetUp created this account, so the refusal comes from its type and not from a missing row.
  password.accountId = "acc-password";
  // Carrying fewer events than the total, or being partial, requires truncated to be set. The
  // range end is exclusive: 8 March begins in UTC exactly where the range stops, while 7 March is
  // inside.
  std::vector<Case> cases = {
      {"complete", snapshot(3, 3, false, false), std::nullopt, ""},
      {"150 of 300 not truncated", snapshot(150, 300, false, false), std::nullopt, "invalid request"},
      {"150 of 300 truncated", snapshot(150, 300, true, false), std::nullopt, ""},
      {"partial without truncated", snapshot(3, 3, false, true), std::nullopt, "invalid request"},
      {"43 days", longRange, std::nullopt, ""},
      {"43 days and a second", tooLong, std::nullopt, "invalid request"},
      {"same id twice in one calendar", twice, std::nullopt, "invalid request"},
      {"same id in two calendars", otherCalendar, std::nullopt, ""},
      {"not a Google account", password, std::nullopt, "Choose a connected Google account for calendar context."},
      {"selected date at the range end", snapshot(1, 1, false, false), AppContext{"calendar", "", "2025-03-08", "", ""},
       "Refresh the visible calendar range before asking about its events."},
      {"selected date inside", snapshot(1, 1, false, false), AppContext{"calendar", "", "2025-03-07", "UTC", ""}, ""},
      {"unknown zone", snapshot(1, 1, false, false), AppContext{"calendar", "", "", "Mars/Base", ""},
       "Choose a valid time zone before including calendar context."},
  };
  for (const auto& c : cases) {
    auto got = visibleCalendarContext(*store, c.snap, "", c.app);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      // Fatal, because the next line reads the error, which a wrongly accepted snapshot would not
      // have.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  auto many = visibleCalendarContext(*store, snapshot(45, 45, false, false), "", std::nullopt);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->events.size(), 40u);
  // Set by the cut from 45 to 40, as the snapshot itself came in with truncated false.
  EXPECT_TRUE(many->truncated);

  // e2 matches the question in its title and e1 in its location. e2 must come first although it
  // starts a day later, so relevance outweighs time.
  auto ranked = snapshot(3, 3, false, false);
  ranked.events[2].summary = "Dentist appointment";
  ranked.events[1].location = "Dentist street";
  auto result = visibleCalendarContext(*store, ranked, "When is the dentist?", std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->events[0].id, "e2");
  EXPECT_EQ(result->events[1].id, "e1");

  auto allDay = snapshot(0, 0, false, false);
  allDay.events.push_back({"d", "work", "", "", "2025-03-02", "2025-03-03", "", ""});
  // Keeps the total in step with the event pushed by hand after snapshot(0, 0).
  allDay.totalEvents = 1;
  auto untitled = visibleCalendarContext(*store, allDay, "", AppContext{"calendar", "", "", "America/Santiago", ""});
  ASSERT_TRUE(untitled) << untitled.error().text();
  EXPECT_EQ(untitled->events[0].summary, "Untitled event");
}

}  // namespace
}  // namespace velmora::assistant
