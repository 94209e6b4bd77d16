// A chat whose model asks for two calendar lookups: both run against the fake Calendar API and
// the second model call carries what they found, fitted again to the context budget. Events reach
// the model by two roads, a brief's day and a chat's lookup, and arrive cleaned the same way.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "assistant/assistant_service.hpp"
#include "assistant/planner_day_events.hpp"
#include "testing/fake_hosted_service.hpp"
#include "core/keys/memory_keychain.hpp"
#include "core/store/store.hpp"
#include "planner/calendar/tests/fake_calendar_api.hpp"
#include "planner/planner.hpp"
#include "sync/syncer/syncer.hpp"
#include "testing/test_store.hpp"

namespace velmora::assistant::testing {
namespace {

using Json = nlohmann::json;
// Names the account in the store, in the name of its keychain item and in the scripted lookups.
// These must agree for a lookup to find the calendar.
constexpr const char* kAccount = "acc-lookup";
const std::string kToken = "stored-token-0123456789abcdef";

// The exact bytes of the top-level member "context" of a request body, as the client sent them.
std::string contextBytes(const std::string& body) {
  std::size_t at = body.find("\"context\":");
  if (at == std::string::npos) return "";
  // The key with its quotes and colon is 10 characters long, so start is the first byte of the
  // value.
  std::size_t start = at + 10;
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < body.size(); ++i) {
    char ch = body[i];
    if (inString) {
      // Steps over the character after a backslash, so an escaped quote does not end the string
      // and bring its brackets into the count.
      if (ch == '\\') ++i;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if ((ch == '}' || ch == ']') && --depth == 0) {
      return body.substr(start, i + 1 - start);
    }
  }
  // Reached when the brackets never close, as in a body that was cut short.
  return "";
}

// Joins a real store and planner to two fakes, the calendar API and the hosted service. A test
// fills the calendar, scripts the model's replies and reads what the model was sent.
class GenerateLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("velmora-lookups-" + std::to_string(::getpid()));
    auto opened = velmora::testing::openTestStore(dir);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    Account a{kAccount, "L", "l@gmail.example", "imap", "#000", std::nullopt};
    AccountSettings s;
    s.authType = "google";
    s.email = a.email;
    ASSERT_TRUE(store->CreateAccount(a, s));
    ASSERT_TRUE(keychain->write(kKeychainService, std::string("calendar:") + kAccount,
                                R"({"clientId":"c","clientSecret":"s","refreshToken":"r","calendarScopesVersion":1})"));
    ASSERT_TRUE(keychain->write(kKeychainService, kTokenItem, kToken));
    ASSERT_TRUE(keychain->write(kKeychainService, kSettingsItem, R"({"enabled":true})"));
    syncer = std::make_unique<Syncer>(*store, keychain, Syncer::Callbacks{}, false);
    // The token callback makes up a token from the account id, so no sign-in request is needed,
    // and api.base() directs the planner to the fake calendar.
    plan = std::make_shared<planner>(
        *store, *syncer, web::Client(planner::clientOptions()),
        [](const std::string& id) { return Result<std::string>("tok-" + id); }, api.base());
    hosted = std::make_unique<HostedService>(kServiceBase, fake.clientOptions(), std::chrono::seconds(5));
    AssistantConfig config;
    config.store = store.get();
    config.keychain = keychain;
    config.service = hosted.get();
    config.planner = plan.get();
    days = std::make_unique<PlannerDayEvents>(plan);
    config.dayEvents = days.get();
    // The clock stands at noon on 4 March 2025, the day of the events below, so "today" in a brief
    // finds them whenever the test runs.
    config.now = [] { return *parseRFC3339("2025-03-04T12:00:00Z"); };
    assistant = std::make_unique<AssistantService>(std::move(config));
    assistant->routes(router);
  }
  void TearDown() override {
    // The assistant goes first because it was given plain pointers to the store, the planner and
    // the hosted service. The directory is removed once the store has been let go.
    assistant.reset();
    plan.reset();
    syncer.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::unique_ptr<Syncer> syncer;
  velmora::testing::FakeCalendarAPI api;
  std::shared_ptr<planner> plan;
  std::unique_ptr<PlannerDayEvents> days;
  FakeHostedService fake;
  std::unique_ptr<HostedService> hosted;
  std::unique_ptr<AssistantService> assistant;
  http::Router router;
};

// Has no actions, so the exchange ends with this reply.
const Json kNoReply = {{"text", "Nothing today."}, {"sourceIDs", Json::array()}, {"suggestions", Json::array()}};

// An event's start, end and zone are written by whoever sent the invitation: the model is handed
// them cut and without control characters, whichever road brought the event.
TEST_F(GenerateLookups, EventTimesReachTheModelCleanedByBothRoads) {
  // The 20 characters of a time and 200 nines make 220. The expected cut at 80 keeps the whole
  // time and 60 of the nines.
  const std::string longTime = "2025-03-04T09:00:00Z" + std::string(200, '9');
  // "Europe/" is 7 characters, so a cut at 48 leaves 41 of the letters.
  const std::string longZone = "Europe/" + std::string(100, 'z');
  struct Case {
    const char* name;
    Json start, end;
    std::string wantStart, wantEnd, wantZone;
  };
  // Only the control characters go: of the sequence ESC [ 2 J, the last three stay because they
  // are printable. An all-day event without a zone is expected as UTC. The literal after \x02 is
  // split because the digits of the year would otherwise be read as part of the hex escape.
  std::vector<Case> cases = {
      {"control characters",
       {{"dateTime", "2025-03-04T09:00:00Z\x1b[2J\x07"}, {"timeZone", "Europe/Berlin\x1f\x7f"}},
       {{"dateTime", "\x01\x02" "2025-03-04T10:00:00Z"}},
       "2025-03-04T09:00:00Z[2J", "2025-03-04T10:00:00Z", "Europe/Berlin"},
      {"over-long",
       {{"dateTime", longTime}, {"timeZone", longZone}},
       {{"dateTime", longTime}},
       longTime.substr(0, 80), longTime.substr(0, 80), longZone.substr(0, 48)},
      {"all day, padded", {{"date", "2025-03-04\x0b\t"}}, {{"date", "\r\n2025-03-05"}}, "2025-03-04", "2025-03-05",
       "UTC"},
  };
  // Gives each chat its own request id. A repeated id would be answered from the first chat's
  // receipt and would not reach the model.
  int asked = 0;
  for (const auto& c : cases) {
    api.reset();
    api.addCalendar({{"id", "work"}, {"summary", "Work"}, {"accessRole", "owner"}});
    api.putEvent("work", {{"id", "ev"}, {"summary", "Standup"}, {"start", c.start}, {"end", c.end}});
    std::vector<Json> calls;
    fake.setScript([&](const SeenCall& call) {
      calls.push_back(Json::parse(call.body));
      // The reply depends on the request and not on a counter. A brief, or a chat that already
      // carries lookup results, gets the final answer, and a chat without them is told to look up
      // the day.
      if (calls.back()["mode"] != "chat" || calls.back()["context"].contains("calendarLookups")) return json200(kNoReply);
      return json200({{"text", ""}, {"sourceIDs", Json::array()}, {"suggestions", Json::array()},
                      {"actions", Json::array({{{"kind", "find_events"}, {"accountId", kAccount},
                                                {"start", "2025-03-04T00:00:00Z"}, {"end", "2025-03-05T00:00:00Z"}}})}});
    });
    // A brief takes today's events; a chat's second call carries only what its lookup found.
    Json brief{{"mode", "brief"}, {"includeCalendar", true}, {"timeZone", "UTC"}};
    Json chat{{"mode", "chat"},
              {"requestId", "req-clean-times-" + std::to_string(++asked)},
              {"instructions", "what is on today?"},
              {"includeCalendar", true},
              {"timeZone", "UTC"},
              {"appContext", {{"view", "assistant"}, {"timeZone", "UTC"}}}};
    for (const Json& request : {brief, chat}) {
      auto answer = router.serveInProcess("POST", "/ai/generate", request.dump());
      ASSERT_EQ(answer.status, 200) << c.name << ": " << request.dump() << " " << answer.body;
    }
    // The brief makes one call and the chat two: the first asks for the lookup and the second
    // carries its result.
    ASSERT_EQ(calls.size(), 3u) << c.name;
    // Call 1 is left out because it was sent before the lookup ran.
    for (const Json* sent : {&calls[0], &calls[2]}) {
      const char* road = sent == &calls[0] ? "brief" : "lookup";
      const Json& events = (*sent)["context"]["events"];
      ASSERT_EQ(events.size(), 1u) << c.name << " by " << road;
      // The prefix of the id shows which road brought the event, so neither road can pass on the
      // strength of the other.
      EXPECT_TRUE(events[0]["id"].get<std::string>().starts_with(sent == &calls[0] ? "calendar:" : "event:")) << road;
      EXPECT_EQ(events[0]["start"], c.wantStart) << c.name << " by " << road;
      EXPECT_EQ(events[0]["end"], c.wantEnd) << c.name << " by " << road;
      EXPECT_EQ(events[0]["timeZone"], c.wantZone) << c.name << " by " << road;
    }
  }
}

// The calendar holds more than may be sent, so the results must be limited when they are added,
// after the first call's context has already been fitted.
TEST_F(GenerateLookups, TheSecondCallCarriesTheLookupsWithinTheBudget) {
  for (int c = 0; c < 3; ++c) {
    std::string id = "cal-" + std::to_string(c);
    api.addCalendar({{"id", id}, {"summary", "C"}, {"accessRole", "owner"}});
    Json busy = Json::array();
    // Hours run from 00 to 19 with a leading zero below ten. Each interval lasts 45 minutes, so a
    // gap of 15 keeps neighbours from touching, and the three calendars fall on 3, 4 and 5 March.
    for (int i = 0; i < 20; ++i)
      busy.push_back({{"start", "2025-03-0" + std::to_string(3 + c) + "T" + (i < 10 ? "0" : "") + std::to_string(i) +
                                    ":00:00Z"},
                      {"end", "2025-03-0" + std::to_string(3 + c) + "T" + (i < 10 ? "0" : "") + std::to_string(i) +
                                  ":45:00Z"}});
    api.setBusy(id, busy);
  }
  // Each event has 200 + 300 + 100 characters of text, which makes 15,000 for the 25.
  for (int i = 0; i < 25; ++i)
    api.putEvent("cal-0", {{"id", "ev" + std::to_string(i)},
                           {"summary", std::string(200, 's')},
                           {"description", std::string(300, 'd')},
                           {"location", std::string(100, 'l')},
                           {"start", {{"dateTime", "2025-03-04T09:00:00Z"}}},
                           {"end", {{"dateTime", "2025-03-04T10:00:00Z"}}}});
  std::vector<std::string> bodies;
  fake.setScript([&](const SeenCall& c) {
    bodies.push_back(c.body);
    // The body is stored before this test, so a size of one means the first call, which asks for
    // events and for free time over the same five days. Later calls get the final text.
    if (bodies.size() == 1)
      return json200({{"text", ""}, {"sourceIDs", Json::array()}, {"suggestions", Json::array()},
                      {"actions", Json::array({{{"kind", "find_events"}, {"accountId", kAccount},
                                                {"start", "2025-03-03T00:00:00Z"}, {"end", "2025-03-08T00:00:00Z"}},
                                               {{"kind", "check_availability"}, {"accountId", kAccount},
                                                {"start", "2025-03-03T00:00:00Z"}, {"end", "2025-03-08T00:00:00Z"}}})}});
    return json200({{"text", "Tuesday afternoon is free."}, {"sourceIDs", Json::array()},
                    {"suggestions", Json::array()}});
  });
  Json request{{"mode", "chat"},           {"requestId", "req-lookups-0001"}, {"instructions", "when am I free?"},
               {"includeCalendar", true}, {"timeZone", "UTC"}};
  auto answer = router.serveInProcess("POST", "/ai/generate", request.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["text"], "Tuesday afternoon is free.");
  // Both lookups share one further call; a call for each would make three.
  ASSERT_EQ(bodies.size(), 2u);
  auto second = Json::parse(bodies[1]);
  EXPECT_FALSE(second["context"]["events"].empty()) << "the events found go to the model";
  // Of the 25 events in the calendar, no more than 20 may be passed on.
  EXPECT_LE(second["context"]["events"].size(), 20u);
  EXPECT_FALSE(second["context"]["calendarLookups"].empty());
  // An empty string would pass the size check below without proving anything, so the slice must be
  // found first.
  ASSERT_FALSE(contextBytes(bodies[1]).empty());
  EXPECT_LE(contextBytes(bodies[1]).size(), kContextBudget);
  // The etag belongs to the calendar's own bookkeeping and must not reach the model, so the whole
  // body is searched for it.
  EXPECT_EQ(bodies[1].find("\"etag\""), std::string::npos);
}

}  // namespace
}  // namespace velmora::assistant::testing
