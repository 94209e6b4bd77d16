// The notch commands over a fake pair of windows and a clock the test moves: what is stored,
// what is raised, and which refusal comes first.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "notch/geometry.hpp"
#include "notch/notch_panel.hpp"
#include "notch/text_limits.hpp"

namespace velmora::desktop::notch {
namespace {

using namespace std::chrono_literals;

// One event the panel raised, its payload parsed back from JSON text so that tests can look at
// single members.
struct Raised {
  std::string event;
  Json payload;
};

// Stands in for the real windows and records what the panel asks of them. Window steps are logged
// before their failure is looked up, so a refused step still appears in the log. A refused event
// or page load leaves no record.
class FakeHost : public NotchWindowHost {
 public:
  std::set<std::string> windows{"main", "notch"};
  // The labels that visible() answers true for. In this class showPanelWithoutFocus() adds to the
  // set and hide() takes away from it; show() logs its step and leaves the set alone.
  std::set<std::string> shown{"main"};
  std::vector<std::string> steps;
  std::vector<Raised> raised;
  int pageLoads = 0;  // how often the panel's page was asked for
  // Window steps are keyed with their label, as in "hide notch", events by their bare name, and
  // the page load as "load-page".
  std::map<std::string, std::string> failing;  // step or event name → failure text
  // In physical pixels. The value 3 is the height of a collapsed panel without content, so the
  // panel counts as collapsed until a test changes it.
  std::optional<double> height = 3;
  std::optional<double> scale = 1;
  // Makes raise() throw instead of answering a refusal, which is how a test breaks the lock held
  // around it.
  bool throwOnRaise = false;

  // Logs the action and its window as one text, such as "focus main", then answers the failure set
  // for that same text, if there is one.
  Done step(const std::string& what, std::string_view label) {
    std::string name = what + " " + std::string(label);
    steps.push_back(name);
    if (failing.contains(name)) return refuse(failing[name]);
    return {};
  }
  bool exists(std::string_view label) override { return windows.contains(std::string(label)); }
  Done show(std::string_view l) override { return step("show", l); }
  Done unminimize(std::string_view l) override { return step("unminimize", l); }
  Done focus(std::string_view l) override { return step("focus", l); }
  Done hide(std::string_view l) override {
    // A refused hide returns early, so the window stays in the set of shown ones.
    if (auto ok = step("hide", l); !ok) return ok;
    shown.erase(std::string(l));
    return {};
  }
  Outcome<bool> visible(std::string_view l) override {
    // The error is passed on by hand because the two results carry different value types.
    if (auto ok = step("visible", l); !ok) return refuse(ok.error());
    return shown.contains(std::string(l));
  }
  std::optional<double> innerHeight(std::string_view) override { return height; }
  std::optional<double> scaleFactor(std::string_view) override { return scale; }
  Done showPanelWithoutFocus() override {
    if (auto ok = step("show-unfocused", "notch"); !ok) return ok;
    shown.insert("notch");
    return {};
  }
  Done placePanel(bool expanded, bool content) override {
    return step(std::string("place ") + (expanded ? "expanded" : "collapsed") + (content ? " content" : " empty"),
                "notch");
  }
  Done loadPanelPage() override {
    if (failing.contains("load-page")) return refuse(failing["load-page"]);
    ++pageLoads;
    return {};
  }
  Done raise(std::string_view event, const std::string& payload) override {
    if (throwOnRaise) throw std::runtime_error("listener lock poisoned");
    if (failing.contains(std::string(event))) return refuse(failing[std::string(event)]);
    raised.push_back({std::string(event), Json::parse(payload)});
    return {};
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : raised) out.push_back(r.event);
    return out;
  }
};

class NotchPanelTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::chrono::steady_clock::time_point now{1000s};
  // The host must be declared above, since members are initialised in the order of their
  // declaration. The lambda reads the fixture's time at each call, so changing that member moves
  // the panel's clock.
  NotchPanel panel{host, [this] { return now; }};

  // The empty braces leave the conversation, the account and both times unset, and urgent false.
  static NotchItem item(std::string id, std::string kind = "task") {
    return NotchItem{std::move(id), std::move(kind), "Title", "Detail", {}, {}, {}, {}, {}};
  }
  // Mail and calendar search are both permitted and chosen, and no email is selected. Tests start
  // from this and change just what they are about.
  static AIContext context() {
    AIContext a;
    a.enabled = true;
    a.mailboxSearchEnabled = true;
    a.calendarSearchEnabled = true;
    a.searchMail = true;
    a.includeTasks = true;
    a.includeCalendar = true;
    return a;
  }
  // A question that passes the checks as it stands, so a test can spoil one field at a time.
  static ChatRequest request(std::string id, std::string prompt = "What is due?") {
    ChatRequest r;
    r.id = std::move(id);
    r.prompt = std::move(prompt);
    r.timeZone = "Europe/Berlin";
    return r;
  }
  // Reads the state back through the panel's own JSON and the decoder, so the tests see what a
  // receiver of the snapshot would see.
  Snapshot stored() {
    auto s = panel.snapshot();
    EXPECT_TRUE(s.has_value());
    return *decodeSnapshot(*s);
  }
  // Turns success into a text of its own, so a comparison with an expected refusal fails readably
  // instead of reading an error that is not there.
  static std::string error(const Outcome<Json>& o) { return o ? std::string("(accepted)") : o.error(); }
};

TEST(NotchText, TruncatesCharactersNotBytesAndTrimsUnicodeWhiteSpace) {
  std::string twoByte;
  for (int i = 0; i < 181; ++i) twoByte += "é";
  // Each é takes two bytes in UTF-8, so the 180 characters that are kept make 360 bytes.
  EXPECT_EQ(truncateChars(twoByte, 180).size(), 360u);
  EXPECT_EQ(truncateChars("a😀b", 2), "a😀");
  EXPECT_EQ(truncateChars("short", 80), "short");
  // The no-break space between the two words stays, because trimming works on the ends only.
  EXPECT_EQ(trimWhiteSpace("\u3000 \t hello\u00a0world \u2029\n"), "hello\u00a0world");
  EXPECT_EQ(trimWhiteSpace("\u2003\u2003"), "");
  // The three characters take 1, 2 and 4 bytes, so a count of bytes would give 7.
  EXPECT_EQ(charCount("añ😀"), 3u);
}

TEST_F(NotchPanelTest, UpdateKeepsTheFirstTwelveItemsThenDropsUnknownKinds) {
  Snapshot s;
  for (int i = 1; i <= 15; ++i) s.items.push_back(item("i" + std::to_string(i), i <= 3 ? "note" : "task"));
  ASSERT_TRUE(panel.update(s, true));
  auto got = stored();
  // The cut to twelve comes before the check of kinds: i1 to i12 stay, then the notes i1 to i3 go,
  // which leaves nine. The other way round, i4 to i15 would have stayed, twelve in all.
  ASSERT_EQ(got.items.size(), 9u);
  EXPECT_EQ(got.items.front().id, "i4");
  EXPECT_EQ(got.items.back().id, "i12");
  // The first of these was lost to the cut and the second to its unknown kind. Neither was stored,
  // so both are answered as expired.
  EXPECT_EQ(error(panel.open("i13")), kExpiredActivityText);
  EXPECT_EQ(error(panel.open("i2")), kExpiredActivityText);
}

TEST_F(NotchPanelTest, UpdateCutsEveryTextToItsCharacterLimit) {
  // Gives a text five characters over the limit n, so a stored length of exactly n shows where the
  // cut was made.
  auto cut = [](size_t n) { return std::string(n + 5, 'x'); };
  std::string accented;
  for (int i = 0; i < 181; ++i) accented += "é";
  Snapshot s;
  s.status = cut(300);
  // The title has 181 two-byte characters and the other texts are plain ASCII, so the title is the
  // one that shows the limit counting characters and not bytes.
  NotchItem i{cut(1000), "calendar", accented, cut(200), cut(300), cut(300), true, cut(80), cut(80)};
  s.items.push_back(i);
  AIContext a = context();
  a.calendarContextLabel = cut(180);
  a.selectedThreadId = cut(300);
  // The title of the selected email is stored only while that email is included, so without this
  // there would be no title left to measure.
  a.includeSelectedEmail = true;
  a.selectedEmailTitle = cut(180);
  s.aiContext = a;
  ASSERT_TRUE(panel.update(s, true));
  auto got = stored();
  EXPECT_EQ(got.status.size(), 300u);
  const auto& g = got.items.at(0);
  EXPECT_EQ(g.id.size(), 1000u);
  EXPECT_EQ(g.title.size(), 360u);
  EXPECT_EQ(charCount(g.title), 180u);
  EXPECT_EQ(g.detail.size(), 200u);
  EXPECT_EQ(g.threadId->size(), 300u);
  EXPECT_EQ(g.accountId->size(), 300u);
  EXPECT_EQ(g.startTime->size(), 80u);
  EXPECT_EQ(g.endTime->size(), 80u);
  EXPECT_EQ(got.aiContext->calendarContextLabel->size(), 180u);
  EXPECT_EQ(got.aiContext->selectedThreadId->size(), 300u);
  EXPECT_EQ(got.aiContext->selectedEmailTitle->size(), 180u);
}

TEST_F(NotchPanelTest, UpdateSwitchesOffContextTheSettingsDoNotAllow) {
  struct Case {
    const char* name;
    // Changes a context that starts with mail and calendar allowed; the function after it looks at
    // what was stored.
    std::function<void(AIContext&)> given;
    std::function<void(const AIContext&)> expect;
  };
  std::vector<Case> cases = {
      {"mail search without mailbox access", [](AIContext& a) { a.mailboxSearchEnabled = false; },
       [](const AIContext& a) { EXPECT_FALSE(a.searchMail); }},
      {"calendar without calendar access",
       [](AIContext& a) {
         a.calendarSearchEnabled = false;
         a.calendarContextLabel = "Dec 15";
       },
       [](const AIContext& a) {
         EXPECT_FALSE(a.includeCalendar);
         EXPECT_FALSE(a.calendarContextLabel);
       }},
      {"selected email without a conversation",
       [](AIContext& a) {
         a.includeSelectedEmail = true;
         a.selectedEmailTitle = "Lunch";
       },
       [](const AIContext& a) {
         EXPECT_FALSE(a.includeSelectedEmail);
         EXPECT_FALSE(a.selectedEmailTitle);
       }},
      {"title kept only with the conversation included",
       [](AIContext& a) {
         // The email is not marked as included here, so its title is dropped while the
         // conversation's id is kept.
         a.selectedThreadId = "acc/1";
         a.selectedEmailTitle = "Lunch";
       },
       [](const AIContext& a) {
         EXPECT_EQ(a.selectedThreadId, "acc/1");
         EXPECT_FALSE(a.selectedEmailTitle);
       }},
      {"allowed choices pass",
       [](AIContext& a) {
         a.selectedThreadId = "acc/1";
         a.includeSelectedEmail = true;
         a.selectedEmailTitle = "Lunch";
         a.calendarContextLabel = "Dec 15";
       },
       [](const AIContext& a) {
         EXPECT_TRUE(a.searchMail && a.includeCalendar && a.includeSelectedEmail);
         EXPECT_EQ(a.selectedEmailTitle, "Lunch");
         EXPECT_EQ(a.calendarContextLabel, "Dec 15");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    AIContext a = context();
    c.given(a);
    s.aiContext = a;
    // A choice that is not allowed is switched off silently; the update itself is still accepted.
    ASSERT_TRUE(panel.update(s, true));
    c.expect(*stored().aiContext);
  }
}

TEST_F(NotchPanelTest, UpdateShowsPlacesOrHidesThePanel) {
  Snapshot s;
  // A due task is enough to give the panel content, hence "content" in the placement below.
  s.dueCount = 1;
  host->shown.erase("notch");
  ASSERT_TRUE(panel.update(s, true));
  EXPECT_EQ(host->events(), std::vector<std::string>{"notch-state"});
  // A hidden panel is shown first and placed afterwards, and it is shown without taking the focus.
  EXPECT_EQ(host->steps, (std::vector<std::string>{"visible notch", "show-unfocused notch", "place collapsed content notch"}));

  // An expanded panel (360 physical pixels at scale 2 is 180 points) stays expanded.
  host->steps.clear();
  host->height = 360;
  host->scale = 2;
  // The first update left the panel visible, so it is placed without being shown again. The empty
  // snapshot changes the content part of the placement and not the expanded part.
  ASSERT_TRUE(panel.update(Snapshot{}, true));
  EXPECT_EQ(host->steps, (std::vector<std::string>{"visible notch", "place expanded empty notch"}));

  // Unreadable size counts as collapsed; unreadable scale as 1.
  host->steps.clear();
  host->height.reset();
  ASSERT_TRUE(panel.update(Snapshot{}, true));
  EXPECT_EQ(host->steps.back(), "place collapsed empty notch");
  host->steps.clear();
  // With the scale taken as 1, these are 150 points, enough to count as expanded.
  host->height = 150;
  host->scale.reset();
  ASSERT_TRUE(panel.update(Snapshot{}, true));
  EXPECT_EQ(host->steps.back(), "place expanded empty notch");

  host->steps.clear();
  host->raised.clear();
  ASSERT_TRUE(panel.update(s, false));
  EXPECT_EQ(host->events(), std::vector<std::string>{"notch-state"});
  // Switching the panel off hides it without asking whether it is visible and without placing it.
  // The new state is still raised to its page.
  EXPECT_EQ(host->steps, std::vector<std::string>{"hide notch"});
}

TEST_F(NotchPanelTest, UpdateBeforeThePanelExistsStoresAndRaisesNothing) {
  host->windows.erase("notch");
  Snapshot s;
  s.mailCount = 4;
  s.status = "Syncing";
  // A missing panel window is no failure: the snapshot is kept, and neither the window nor the
  // page is touched.
  EXPECT_TRUE(panel.update(s, true));
  EXPECT_TRUE(host->raised.empty());
  EXPECT_TRUE(host->steps.empty());
  EXPECT_EQ(host->pageLoads, 0);
  EXPECT_EQ(stored().mailCount, 4u);
}

// The panel's page is loaded by the mail window's first state, whether that state shows the
// panel or keeps it hidden; until then the panel has no page of its own.
TEST_F(NotchPanelTest, TheFirstStateLoadsThePanelsPage) {
  struct Case {
    const char* what;
    bool enabled;
    const char* failure;  // of the hand-over to the user-interface thread, or null
    std::string answer;
  };
  const Case cases[] = {
      {"a state that shows the panel", true, nullptr, "(accepted)"},
      {"a state that keeps it hidden", false, nullptr, "(accepted)"},
      {"a hand-over that fails", true, "no main loop", "no main loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The page load belongs to a panel's first state, so each case needs a panel and a host that
    // have not had one yet.
    auto fresh = std::make_shared<FakeHost>();
    NotchPanel p{fresh, [this] { return now; }};
    if (c.failure) fresh->failing["load-page"] = c.failure;
    EXPECT_EQ(fresh->pageLoads, 0);
    Snapshot s;
    s.dueCount = 2;
    EXPECT_EQ(error(p.update(s, c.enabled)), c.answer);
    EXPECT_EQ(fresh->pageLoads, c.failure ? 0 : 1);
    // A refused state raises nothing to a page that was never asked for.
    EXPECT_EQ(fresh->events().empty(), c.failure != nullptr);
  }
}

TEST_F(NotchPanelTest, UpdateFailuresAnswerTheirTextButKeepTheSnapshot) {
  struct Case {
    const char* failing;
    bool enabled;
  };
  // These are the points where an update can fail: raising the state, asking for visibility,
  // showing and placing, and hiding when the panel is switched off. The due count gives the panel
  // content, which is why the placement is named "collapsed content".
  for (auto c : {Case{"notch-state", true}, Case{"visible notch", true}, Case{"show-unfocused notch", true},
                 Case{"place collapsed content notch", true}, Case{"hide notch", false}}) {
    SCOPED_TRACE(c.failing);
    host->failing = {{c.failing, "window gone"}};
    // The panel must be hidden at the start of a round, or the step that shows it would be skipped
    // and its failure never met.
    host->shown.erase("notch");
    Snapshot s;
    s.dueCount = 7;
    EXPECT_EQ(error(panel.update(s, c.enabled)), "window gone");
    // The snapshot is stored before the window work and is not rolled back when that work fails.
    EXPECT_EQ(stored().dueCount, 7u);
  }
}

TEST_F(NotchPanelTest, ContentCountsMailTasksAndUrgentEventsOnly) {
  Snapshot s;
  EXPECT_FALSE(hasContent(s));
  s.items.push_back(item("c", "calendar"));
  EXPECT_FALSE(hasContent(s));
  s.items[0].urgent = true;
  EXPECT_TRUE(hasContent(s));
  // The item is still urgent, but a task in the list does not count by itself; urgency matters for
  // calendar items.
  s.items[0].kind = "task";
  EXPECT_FALSE(hasContent(s));
  s.mailCount = 1;
  EXPECT_TRUE(hasContent(s));
}

TEST_F(NotchPanelTest, OpenShowsTheMailWindowAndRaisesTheStoredItem) {
  Snapshot s;
  s.items = {item("a"), item("b", "mail")};
  s.items[1].threadId = "acc/t";
  ASSERT_TRUE(panel.update(s, true));
  // The update left its own steps and event in the log, and the comparisons below expect those of
  // the open call alone.
  host->steps.clear();
  host->raised.clear();
  ASSERT_TRUE(panel.open("b"));
  EXPECT_EQ(host->steps, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  ASSERT_EQ(host->events(), std::vector<std::string>{"notch-open"});
  EXPECT_EQ(host->raised[0].payload["threadId"], "acc/t");

  host->raised.clear();
  // A failure at the second of the three window steps ends the call: its text is the answer and no
  // event follows.
  host->failing = {{"unminimize main", "cannot"}};
  EXPECT_EQ(error(panel.open("a")), "cannot");
  EXPECT_TRUE(host->raised.empty());

  host->failing.clear();
  host->windows.erase("main");
  // The item is known, so the call is accepted, but without a mail window there is nobody to raise
  // the event to.
  EXPECT_TRUE(panel.open("a"));
  EXPECT_TRUE(host->raised.empty());
}

TEST_F(NotchPanelTest, AssistantShowsTheMailWindowAndRaisesNull) {
  ASSERT_TRUE(panel.assistant());
  ASSERT_EQ(host->events(), std::vector<std::string>{"notch-assistant"});
  EXPECT_TRUE(host->raised[0].payload.is_null());
  // Focusing is the last window step, and its failure is answered too.
  host->failing = {{"focus main", "no focus"}};
  EXPECT_EQ(error(panel.assistant()), "no focus");
}

TEST_F(NotchPanelTest, AskRefusesInvalidQuestionsWithOneText) {
  std::string long1001(1001, 'a');
  std::string wide1000;
  // These 1000 characters are 2000 bytes, so accepting them shows that the limit on the question
  // counts characters.
  for (int i = 0; i < 1000; ++i) wide1000 += "ü";
  struct Case {
    const char* name;
    ChatRequest request;
    bool accepted;
  };
  // Starts from a valid question and applies one change, so a case names just the field it spoils.
  auto with = [](auto change) {
    ChatRequest r = request("q");
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"spaces only", request("q", " \u3000\t\n "), false},
      {"1001 characters after trimming", request("q", "  " + long1001 + "  "), false},
      {"1000 two-byte characters", request("q", wide1000), true},
      {"empty id", request(""), false},
      {"65-byte id", request(std::string(65, 'x')), false},
      {"64-byte id", request(std::string(64, 'x')), true},
      {"101-byte time zone", with([](ChatRequest& r) { r.timeZone = std::string(101, 'z'); }), false},
      {"301-byte selected conversation", with([](ChatRequest& r) { r.selectedThreadId = std::string(301, 't'); }), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted question stays pending and would block the next case, so each case has its own
    // panel.
    NotchPanel fresh{host, [this] { return now; }};
    auto outcome = fresh.ask(c.request);
    if (c.accepted)
      EXPECT_TRUE(outcome) << error(outcome);
    else
      EXPECT_EQ(error(outcome), kInvalidMessageText);
  }
}

TEST_F(NotchPanelTest, AskPassesTheTrimmedPromptOn) {
  // Both ends are trimmed, including the no-break space, before the question is passed on.
  ASSERT_TRUE(panel.ask(request("q1", "\n  When is lunch?\u00a0 ")));
  ASSERT_EQ(host->events(), std::vector<std::string>{"notch-ai-request"});
  EXPECT_EQ(host->raised[0].payload["prompt"], "When is lunch?");
  EXPECT_EQ(host->raised[0].payload["id"], "q1");
}

TEST_F(NotchPanelTest, APendingQuestionBlocksFor64WholeSeconds) {
  struct Case {
    std::chrono::milliseconds later;
    bool accepted;
  };
  // The age is cut down to whole seconds before it is compared: 64999 ms counts as 64 and still
  // blocks, while 65 s lets the next question through.
  for (auto c : {Case{10s, false}, Case{64s, false}, Case{64999ms, false}, Case{65s, true}}) {
    SCOPED_TRACE(c.later.count());
    NotchPanel fresh{host, [this] { return now; }};
    auto start = now;
    ASSERT_TRUE(fresh.ask(request("first")));
    now = start + c.later;
    auto second = fresh.ask(request("second"));
    if (c.accepted) {
      EXPECT_TRUE(second);
      // The replaced question's late answer has expired; the new one's is taken.
      EXPECT_EQ(error(fresh.reply({"first", "late", "", {}, {}})), kExpiredRequestText);
      EXPECT_TRUE(fresh.reply({"second", "ok", "", {}, {}}));
    } else {
      EXPECT_EQ(error(second), kStillReplyingText);
    }
    // The clock belongs to the fixture, so it is put back for the next round.
    now = start;
  }
}

TEST_F(NotchPanelTest, AskWithoutTheMailWindowLeavesNothingPending) {
  host->windows.erase("main");
  EXPECT_EQ(error(panel.ask(request("q"))), kOpenToConnectText);
  host->windows.insert("main");
  // The clock has not moved, so a question left pending by the refusal above would still block
  // this one.
  EXPECT_TRUE(panel.ask(request("q2")));
}

TEST_F(NotchPanelTest, AskWhoseEventFailsLeavesNothingPending) {
  host->failing = {{"notch-ai-request", "event refused"}};
  EXPECT_EQ(error(panel.ask(request("q"))), "event refused");
  host->failing.clear();
  // Accepted at the same clock time, which shows that the failed event took its question back out.
  EXPECT_TRUE(panel.ask(request("q2")));
}

TEST_F(NotchPanelTest, ReplyConsumesThePendingQuestionEvenWhenItsCoverageIsRefused) {
  struct Case {
    const char* name;
    std::optional<MailSearchInfo> mail;
    std::optional<CalendarSearchInfo> calendar;
    const char* refusal;  // nullptr: accepted
  };
  // The mail counts are indexed, matched and included threads; none may exceed the one before it,
  // and at most 30 may be included. So {100, 40, 31} is in order and fails on the 31 alone. The
  // calendar figures start with events loaded and shared, where shared may exceed neither loaded
  // nor 40, and the number of calendars ends at 50.
  std::vector<Case> cases = {
      {"31 included threads", MailSearchInfo{100, 40, 31, false, {}, false}, {}, kInvalidMailCoverageText},
      {"more matched than indexed", MailSearchInfo{5, 6, 1, false, {}, false}, {}, kInvalidMailCoverageText},
      {"more included than matched", MailSearchInfo{9, 2, 3, false, {}, false}, {}, kInvalidMailCoverageText},
      {"30 of 30 of 30", MailSearchInfo{30, 30, 30, true, {}, true}, {}, nullptr},
      {"50 calendars, 40 of 40 events", {}, CalendarSearchInfo{40, 40, false, false, 50, "s", "e"}, nullptr},
      {"51 calendars", {}, CalendarSearchInfo{40, 40, false, false, 51, "s", "e"}, kInvalidCalendarCoverageText},
      {"41 shared", {}, CalendarSearchInfo{50, 41, false, false, 1, "s", "e"}, kInvalidCalendarCoverageText},
      {"more shared than loaded", {}, CalendarSearchInfo{3, 4, false, false, 1, "s", "e"}, kInvalidCalendarCoverageText},
      {"81-byte start", {}, CalendarSearchInfo{3, 3, false, false, 1, std::string(81, '2'), "e"},
       kInvalidCalendarCoverageText},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "q" + std::to_string(n++);
    // More than the time a pending question blocks, so a round does not depend on how the one
    // before it ended.
    now += 100s;
    ASSERT_TRUE(panel.ask(request(id)));
    auto outcome = panel.reply({id, "answer", "", c.mail, c.calendar});
    if (c.refusal)
      EXPECT_EQ(error(outcome), c.refusal);
    else
      EXPECT_TRUE(outcome) << error(outcome);
    // This second reply carries no coverage that could be refused, so the expired text shows that
    // the first one used the question up, whether it was accepted or not.
    EXPECT_EQ(error(panel.reply({id, "again", "", {}, {}})), kExpiredRequestText);
  }
}

TEST_F(NotchPanelTest, ReplyIsCutAndItsFiltersCleaned) {
  ASSERT_TRUE(panel.ask(request("q")));
  // Removes the event of the question itself, so the reply's event is the first one in the list.
  host->raised.clear();
  std::string longText;
  for (int i = 0; i < 12005; ++i) longText += "ß";
  // "starred" is dropped, the repeated "unread" is kept once, and the remaining filters keep their
  // order.
  MailSearchInfo m{10, 5, 2, false, {"starred", "needs_reply_heuristic", "unread", "unread"}, true};
  ASSERT_TRUE(panel.reply({"q", longText, std::string(305, 'e'), m, {}}));
  ASSERT_EQ(host->events(), std::vector<std::string>{"notch-ai-reply"});
  auto got = *decodeChatReply(host->raised[0].payload);
  // The text had 12005 two-byte characters, so the limit again counts characters.
  EXPECT_EQ(charCount(got.text), 12000u);
  EXPECT_EQ(got.error.size(), 300u);
  EXPECT_EQ(got.mailSearch->filters, (std::vector<std::string>{"needs_reply_heuristic", "unread"}));
}

TEST_F(NotchPanelTest, ReplyWithAnotherIdLeavesThePendingQuestion) {
  ASSERT_TRUE(panel.ask(request("q")));
  EXPECT_EQ(error(panel.reply({"other", "", "", {}, {}})), kExpiredRequestText);
  // The reply with the wrong id did not free the place, so a new question is still refused, and
  // the right id is accepted after that.
  EXPECT_EQ(error(panel.ask(request("q2"))), kStillReplyingText);
  EXPECT_TRUE(panel.reply({"q", "", "", {}, {}}));
}

TEST_F(NotchPanelTest, ReplyWithoutThePanelRaisesNothing) {
  ASSERT_TRUE(panel.ask(request("q")));
  host->windows.erase("notch");
  host->raised.clear();
  // The question is still pending, so the reply is valid; there is just no panel to raise it to.
  EXPECT_TRUE(panel.reply({"q", "hi", "", {}, {}}));
  EXPECT_TRUE(host->raised.empty());
}

TEST_F(NotchPanelTest, ContextChecksChoicesAgainstTheStoredSnapshotInOrder) {
  // Builds the choices from the parts that are checked. Tasks are switched on throughout, and no
  // refusal here depends on them.
  auto choices = [](bool mail, bool calendar, bool selected, std::optional<std::string> thread) {
    ContextChoices c;
    c.searchMail = mail;
    c.includeCalendar = calendar;
    c.includeSelectedEmail = selected;
    c.selectedThreadId = std::move(thread);
    c.includeTasks = true;
    return c;
  };
  // Nothing stored yet: no aiContext at all.
  EXPECT_EQ(error(panel.context(choices(true, true, true, {}))), kAllowEmailText);
  // Each of these calls drops the choice that was refused before it, which brings out the next
  // check: mail, then calendar, then the selected email.
  EXPECT_EQ(error(panel.context(choices(false, true, true, {}))), kAllowCalendarText);
  EXPECT_EQ(error(panel.context(choices(false, false, true, {}))), kSelectedChangedText);
  // The three choices are still not allowed here, yet the length of the id is what gets refused,
  // so that check comes before them.
  EXPECT_EQ(error(panel.context(choices(true, true, true, std::string(301, 't')))), kInvalidSelectedEmailText);

  Snapshot s;
  AIContext a = context();
  a.selectedThreadId = "acc/1";
  s.aiContext = a;
  ASSERT_TRUE(panel.update(s, true));
  host->raised.clear();
  // Mail and calendar are now allowed by the stored snapshot, so the conversation decides: another
  // id and a missing id are both refused as changed.
  EXPECT_EQ(error(panel.context(choices(true, true, true, "acc/2"))), kSelectedChangedText);
  EXPECT_EQ(error(panel.context(choices(true, true, true, {}))), kSelectedChangedText);
  ASSERT_TRUE(panel.context(choices(true, true, true, "acc/1")));
  ASSERT_EQ(host->events(), std::vector<std::string>{"notch-context-update"});
  EXPECT_EQ(host->raised[0].payload["selectedThreadId"], "acc/1");

  host->windows.erase("main");
  // With the three checked choices off there is nothing else to refuse, so the answer comes from
  // the missing mail window.
  EXPECT_EQ(error(panel.context(choices(false, false, false, {}))), kOpenToUpdateText);
}

TEST_F(NotchPanelTest, ABrokenLockRefusesForTheRestOfTheRun) {
  // A failure while the chat lock is held (raising the question) breaks it.
  host->throwOnRaise = true;
  // The exception does not reach the caller. It is answered as a text, and the chat state stays
  // unusable even after raising works again.
  EXPECT_EQ(error(panel.ask(request("q"))), kZorviUnavailableText);
  host->throwOnRaise = false;
  EXPECT_EQ(error(panel.ask(request("q2"))), kZorviUnavailableText);
  EXPECT_EQ(error(panel.reply({"q", "", "", {}, {}})), kZorviUnavailableText);
  // The activity state is separate and keeps working.
  EXPECT_TRUE(panel.update(Snapshot{}, true));

  // Breaks the activity state in the same way, by throwing while its lock is held.
  panel.state().with([](NotchState&) -> bool { throw std::runtime_error("holder failed"); });
  EXPECT_EQ(error(panel.update(Snapshot{}, true)), kActivityUnavailableText);
  EXPECT_EQ(error(panel.snapshot()), kActivityUnavailableText);
  EXPECT_EQ(error(panel.open("a")), kActivityUnavailableText);
  EXPECT_EQ(error(panel.context(ContextChoices{})), kActivityUnavailableText);
  // The argument check still comes first, and placement treats a broken state as empty.
  ContextChoices bad;
  bad.selectedThreadId = std::string(301, 't');
  // The length of the id is checked before the stored state is touched, so this text wins over the
  // one for a broken state.
  EXPECT_EQ(error(panel.context(bad)), kInvalidSelectedEmailText);
  host->steps.clear();
  EXPECT_TRUE(panel.expand(true));
  // Expanding needs the state only to learn whether there is content, so it goes ahead as if there
  // were none.
  EXPECT_EQ(host->steps, std::vector<std::string>{"place expanded empty notch"});
}

TEST_F(NotchPanelTest, ExpandAnswersOnlyTheHandOverFailure) {
  // The key names the expanded placement alone, so the collapse below goes through.
  host->failing = {{"place expanded empty notch", "main loop gone"}};
  EXPECT_EQ(error(panel.expand(true)), "main loop gone");
  EXPECT_TRUE(panel.expand(false));
}

}  // namespace
}  // namespace velmora::desktop::notch

namespace velmora::desktop::notch {
namespace {

TEST(NotchGeometryRule, TopCentreOfTheWorkAreaInTheThreeSizes) {
  struct Case {
    bool expanded, content;
    int x, width, height;
    double handle;
  } cases[] = {
      {false, false, 610, 180, 3, 3},
      {false, true, 610, 180, 28, 28},
      {true, false, 510, 380, 360, 3},
      {true, true, 510, 380, 360, 28},
  };
  for (auto c : cases) {
    // The area is given as x, y, width and height, so the panel's top edge lies at 24, the top of
    // the work area, and not at 0.
    auto p = placeInWorkArea({0, 24, 1400, 876}, c.expanded, c.content);
    EXPECT_EQ(p.frame.x, c.x);
    EXPECT_EQ(p.frame.y, 24);
    EXPECT_EQ(p.frame.width, c.width);
    EXPECT_EQ(p.frame.height, c.height);
    EXPECT_EQ(p.geometry.handleHeight, c.handle);
    EXPECT_EQ(p.geometry.cameraWidth, 0);
  }
  // A second screen to the right: centred on that one.
  EXPECT_EQ(placeInWorkArea({1400, 0, 1024, 768}, false, true).frame.x, 1400 + 422);
}

}  // namespace
}  // namespace velmora::desktop::notch
