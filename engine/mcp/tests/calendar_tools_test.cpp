// The calendar tools against the fake Calendar API, through the planner's routes run in process:
// listing limits and bounded events, event proposals, and event writes with ids derived from the
// request id, present-but-empty changes, and the entity-tag check before a deletion.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "core/attachments/file_cache.hpp"
#include "mcp/calendar_tools.hpp"
#include "writes/calendar_writes.hpp"
#include "mcp/mcp_manager.hpp"
#include "planner/calendar/tests/calendar_fixture.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

// The tests here, apart from the last, seed calendars and events in the fake API, call a tool by
// name through value() or refusal(), and compare the JSON answer with the requests the API
// recorded. SetUp turns agent access and direct writes on in the store before it builds the
// manager, and TearDown drops the manager before the fixture it points into. In the write test a
// requestId stands for one outcome, so repeating it must bring back the first receipt. The last
// test makes its own manager over a service that never answers and goes through the HTTP bridge.
class CalendarTools : public CalendarFront {
 protected:
  void SetUp() override {
    CalendarFront::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the code
    // below would use a store that was never opened.
    if (HasFatalFailure()) return;
    auto c = store->writer();
    ASSERT_TRUE(c->exec("UPDATE mcp_settings SET enabled = 1, write_enabled = 1 WHERE id = 1"));
    mcpManager::Config config;
    config.store = store.get();
    config.sy = syncer.get();
    config.plan = std::shared_ptr<planner>(newPlanner(*syncer, api->base()));
    config.onWrite = [this] { ++notices; };
    manager = std::make_unique<mcpManager>(std::move(config));
    palette();
  }
  void TearDown() override {
    // The manager holds bare pointers to the store and the syncer, so it has to go while both
    // still exist.
    manager.reset();
    CalendarFront::TearDown();
  }
  Result<std::optional<json::Encoded>> tool(const std::string& name, const Json& args) {
    return manager->callTool({}, name, args.dump());
  }
  // A call can fail in two ways, with an error or with no value at all, and both count as failures
  // here. The null Json returned then lets the caller's own checks fail too instead of reading an
  // absent value.
  Json value(const std::string& name, const Json& args) {
    auto r = tool(name, args);
    EXPECT_TRUE(r && *r) << name << ": " << (r ? "" : r.error().text());
    return r && *r ? Json::parse((*r)->text) : Json();
  }
  // A call that wrongly succeeds yields an empty string, which matches none of the messages the
  // tests expect.
  std::string refusal(const std::string& name, const Json& args) {
    auto r = tool(name, args);
    EXPECT_FALSE(r) << name << " succeeded";
    return r ? "" : r.error().text();
  }
  // Members of extra replace those of the same name and add the rest, so timed({{"description",
  // ""}}) is the one-hour event with a present but empty description.
  static Json timed(Json extra = Json::object()) {
    Json e{{"calendarId", "work"}, {"summary", "Review"}, {"start", "2026-03-02T10:00:00Z"},
           {"end", "2026-03-02T11:00:00Z"}, {"timeZone", "Europe/Berlin"}};
    e.update(extra);
    return e;
  }

  std::unique_ptr<mcpManager> manager;
  std::atomic<int> notices{0};
};

// The limit is tried from both sides: cal-0 to cal-249 fill the list exactly and must not report
// more, then cal-250 sets the flag while the list stays at 250.
TEST_F(CalendarTools, CalendarListsReportMoreOnlyPastTwoHundredFifty) {
  for (int i = 0; i < 250; ++i) calendar(fmt::format("cal-{}", i), "reader");
  auto exactly = value("list_calendars", {{"accountId", "acc-gmail"}});
  EXPECT_EQ(exactly["calendars"].size(), 250u);
  EXPECT_EQ(exactly["moreCalendars"], false);
  EXPECT_EQ(exactly["eventColors"].size(), 4u);
  calendar("cal-250", "reader");
  auto more = value("list_calendars", {{"accountId", "acc-gmail"}});
  EXPECT_EQ(more["calendars"].size(), 250u);
  EXPECT_EQ(more["moreCalendars"], true);
  // An account without a Gmail connection gets an error, not an empty list that would look like an
  // account with no calendars.
  EXPECT_EQ(refusal("list_calendars", {{"accountId", "acc-password"}}), "Select a connected Gmail account.");
}

TEST_F(CalendarTools, EventListingsChooseAtMostTwentyFiveCalendarsAndBoundEachEvent) {
  // The first calendar is the only one owned and also holds the only event, so finding that event
  // below shows that cal-00 was among the 25 chosen out of 30.
  for (int i = 0; i < 30; ++i) calendar(fmt::format("cal-{:02}", i), i == 0 ? "owner" : "reader");
  Json attendees = Json::array();
  for (int i = 0; i < 60; ++i) attendees.push_back(Json{{"email", fmt::format("g{}@example.com", i)}});
  // Each part of this event is over its bound: 1500 characters are cut to 1000, 5000 to 2000, and
  // of 60 attendees 50 stay and 10 are only counted.
  api->putEvent("cal-00", {{"id", "big"}, {"summary", std::string(1500, 's')}, {"description", std::string(5000, 'd')},
                           {"start", {{"dateTime", "2026-03-02T10:00:00Z"}}}, {"end", {{"dateTime", "2026-03-02T11:00:00Z"}}},
                           {"attendees", attendees}, {"status", "confirmed"}});
  auto listed = value("list_events", {{"accountId", "acc-gmail"}, {"start", "2026-03-01T00:00:00Z"}, {"end", "2026-03-05T00:00:00Z"}});
  EXPECT_EQ(listed["nextPageToken"], "more") << "five readable calendars were left out";
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump().substr(0, 400);
  auto event = listed["items"][0];
  EXPECT_EQ(event["summary"].get<std::string>().size(), 1000u);
  EXPECT_EQ(event["description"].get<std::string>().size(), 2000u);
  EXPECT_EQ(event["attendees"].size(), 50u);
  EXPECT_EQ(event["attendeesLeftOut"], 10);
  // One request goes out for each chosen calendar, so the five left out cost no call to the API.
  EXPECT_EQ(api->requestsTo("GET", "/events").size(), 25u);

  // A reversed range gets the longer message, while the oversized lists below get the bare
  // "invalid request".
  EXPECT_EQ(refusal("list_events", {{"accountId", "acc-gmail"}, {"start", "2026-03-05T00:00:00Z"}, {"end", "2026-03-01T00:00:00Z"}}),
            "invalid request: calendar tool could not complete");
  // Twenty-six entries are one more than the 25 calendars a listing reads.
  std::vector<std::string> many(26, "cal-01");
  EXPECT_EQ(refusal("list_events", {{"accountId", "acc-gmail"}, {"start", "a"}, {"end", "b"}, {"calendarIds", many}}),
            "invalid request");
  EXPECT_EQ(refusal("check_availability", {{"accountId", "acc-gmail"}, {"start", "a"}, {"end", "b"},
                                           {"guests", std::vector<std::string>(26, "x@example.com")}}),
            "invalid request");
}

TEST_F(CalendarTools, EventProposalsNeedAWritableCalendarAndNeverInvite) {
  calendar("work", "owner");
  calendar("team", "reader");
  Json args = timed();
  args["accountId"] = "acc-gmail";
  // The caller asks for invitations on purpose: the filed payload must still say false, because a
  // proposal may not invite anyone by itself.
  args["sendInvitations"] = true;
  auto filed = value("prepare_event", args);
  EXPECT_EQ(filed["kind"], "event");
  EXPECT_EQ(filed["accountId"], "acc-gmail");
  EXPECT_EQ(filed["title"], "Review");
  EXPECT_EQ(filed["payload"]["sendInvitations"], false);
  // The account is kept beside the payload, not inside it, so the payload holds only the event.
  EXPECT_FALSE(filed["payload"].contains("accountId"));
  EXPECT_EQ(notices.load(), 1);
  args["calendarId"] = "team";
  EXPECT_EQ(refusal("prepare_event", args), "Choose a calendar you can edit.");
  args["calendarId"] = "work";
  // Only the end changes, to ten days and one hour after the start, so the refusal comes from the
  // event's times and not from its calendar.
  args["end"] = "2026-03-12T11:00:00Z";
  EXPECT_EQ(refusal("prepare_event", args), "invalid request") << "the queue's own event rules";
  // Neither refusal filed anything, so the count stays at the one notice from the accepted
  // proposal.
  EXPECT_EQ(notices.load(), 1);
}

TEST_F(CalendarTools, EventWritesUseIdsOfTheRequestAndCheckTheEntityTag) {
  calendar("work", "owner");
  auto created = value("create_event", {{"requestId", "req-event-01"}, {"accountId", "acc-gmail"}, {"event", timed()}});
  ASSERT_EQ(created["status"], "completed") << created.dump();
  // The event id is the first 32 hex digits of the hash of the prefixed requestId. Since the same
  // request always gives the same id, an insert repeated after a lost answer would name the same
  // event instead of making a second one.
  std::string id = sha256Hex("mcp-event:req-event-01").substr(0, 32);
  EXPECT_EQ(created["result"]["id"], id);
  auto inserts = api->requestsTo("POST", "/events");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].json()["id"], id);
  // The repeat is answered from the stored receipt, which is why the API still counts a single
  // insert.
  EXPECT_EQ(value("create_event", {{"requestId", "req-event-01"}, {"accountId", "acc-gmail"}, {"event", timed()}}), created);
  EXPECT_EQ(api->requestsTo("POST", "/events").size(), 1u);
  // The same event under a new requestId is a new write with another id: the arguments play no
  // part in telling requests apart.
  value("create_event", {{"requestId", "req-event-02"}, {"accountId", "acc-gmail"}, {"event", timed()}});
  EXPECT_NE(api->requestsTo("POST", "/events").back().json()["id"], id);

  // A present empty description clears it; the absent location stays.
  api->putEvent("work", {{"id", "ev1"}, {"etag", "\"7\""}, {"summary", "Old"}, {"description", "Agenda"},
                         {"location", "Room 4"}, {"start", {{"dateTime", "2026-03-02T10:00:00Z"}}},
                         {"end", {{"dateTime", "2026-03-02T11:00:00Z"}}}, {"status", "confirmed"}});
  // The tag sent here equals the stored one, quotes included, so the change goes through. It also
  // gives the event a new tag, which the later deletions need.
  auto changed = value("update_event", {{"requestId", "req-change-01"}, {"accountId", "acc-gmail"}, {"eventId", "ev1"},
                                        {"event", timed({{"etag", "\"7\""}, {"description", ""}})}});
  ASSERT_EQ(changed["status"], "completed") << changed.dump();
  auto stored = api->event("work", "ev1");
  EXPECT_EQ(stored.value("description", "absent"), "") << stored.dump();
  EXPECT_EQ(stored["location"], "Room 4");
  EXPECT_EQ(stored["summary"], "Review");
  std::string tag = stored["etag"];

  // The tag "7" is out of date after the update. The mismatch is found before any DELETE is sent,
  // yet the receipt says only "unknown".
  auto stale = value("delete_event", {{"requestId", "req-delete-01"}, {"accountId", "acc-gmail"}, {"calendarId", "work"},
                                      {"eventId", "ev1"}, {"etag", "\"7\""}});
  EXPECT_EQ(stale["status"], "unknown");
  EXPECT_TRUE(api->requestsTo("DELETE", "/events").empty());
  // The receipt does not give the reason, so the function behind the tool is called directly to
  // check the message.
  EXPECT_EQ(deleteUnchangedEvent(manager->plan(), {}, "acc-gmail", "work", "ev1", "\"7\"", false).error().text(),
            "This event changed in Google Calendar while you were editing it. Refresh and review the latest version "
            "before saving.");

  // Here the tag is current and the early check passes, so the DELETE does go out and the service
  // turns it down with 412, as when the event changes between the check and the deletion.
  api->script(ScriptedAnswer("/events/ev1", 412, R"({"error":{"code":412}})", {}, "DELETE"));
  EXPECT_EQ(value("delete_event", {{"requestId", "req-delete-02"}, {"accountId", "acc-gmail"}, {"calendarId", "work"},
                                   {"eventId", "ev1"}, {"etag", tag}})["status"],
            "unknown");
  // A third requestId is needed, since the second already stands for its unknown outcome.
  api->script(ScriptedAnswer("/events/ev1", 204, "", {}, "DELETE"));
  auto removed = value("delete_event", {{"requestId", "req-delete-03"}, {"accountId", "acc-gmail"}, {"calendarId", "work"},
                                        {"eventId", "ev1"}, {"etag", tag}, {"sendInvitations", true}});
  EXPECT_EQ(removed["result"], Json({{"deleted", true}, {"eventId", "ev1"}}));
  auto deletes = api->requestsTo("DELETE", "/events/ev1");
  // The two are the one answered with 412 and the one answered with 204; the stale attempt added
  // none.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes.back().query["sendUpdates"], "all");
  EXPECT_EQ(deletes.back().headers["if-match"], tag);

  EXPECT_EQ(refusal("create_event", {{"requestId", "req-event-03"}, {"accountId", "acc-password"}, {"event", timed()}}),
            "invalid request");
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// A calendar service that accepts connections and never answers.
class SilentService {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. Nothing calls
  // accept: the kernel completes connections into the listen queue by itself, so a client
  // connects, sends its request and waits without an answer.
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(CalendarTools, AProposalWhoseCallOutlivesItsDeadlineIsNeverFiled) {
  // Declared before the manager, the service is destroyed after it and stays silent for as long as
  // the manager can call it.
  SilentService silent;
  mcpManager::Config config;
  config.store = store.get();
  config.sy = syncer.get();
  config.plan = std::shared_ptr<planner>(newPlanner(*syncer, silent.base()));
  config.dir = (dir / "agent").string();
  // The calendar never answers, so this deadline of 300 milliseconds is what ends the call.
  config.timers.toolDeadline = std::chrono::milliseconds(300);
  mcpManager slow(std::move(config));
  ASSERT_TRUE(slow.setEnabled(true));
  std::ifstream in(dir / "agent" / "mcp-locator.json");
  Json locator = Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // The port follows the last colon, because the scheme has a colon of its own.
  std::string url = locator["url"];
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  Json args = timed();
  args["accountId"] = "acc-gmail";
  auto started = std::chrono::steady_clock::now();
  auto answer = testclient::call(port, "POST", "/tool", locator["token"],
                                 Json{{"name", "prepare_event"}, {"arguments", args}}.dump());
  // Answered (well before the client's own limit), as a failure, and nothing was filed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_GE(answer.status, 400) << answer.body;
  auto c = store->writer();
  // An error answer alone would not show that the abandoned call left no proposal behind, so the
  // table itself is counted.
  EXPECT_EQ(*c->one<std::int64_t>("SELECT COUNT(*) FROM assistant_proposals"), 0);
}

}  // namespace
}  // namespace velmora::testing
