// What counts as a folder that does not settle, when a folder is held back from the passes and
// for how long, when a refused message is asked for again, and what the account line says, as
// tables of looks and passes on a clock the test moves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sync/mailsync/server_judgement.hpp"

using namespace velmora;
using namespace velmora::mailsync;
using namespace std::chrono_literals;

namespace {

using Time = JudgementClock::time_point;

TEST(ServerJudgement, OnlyAChangeOfNumberingThatBringsNothingIsUnrest) {
  struct Case {
    const char* what;
    const char* before;
    const char* now;
    std::size_t found, gone;
    bool unsettled;
  };
  const Case cases[] = {
      {"a folder never looked at before", "", "7/5/6/2/100", 0, 0, false},
      {"flags changed elsewhere, with CONDSTORE", "7/5/6/2/100", "7/5/6/1/104", 0, 0, false},
      {"a message read elsewhere, without CONDSTORE", "7/5/6/2/0", "7/5/6/3/0", 0, 0, false},
      {"new mail arrived", "7/5/6/2/100", "7/6/7/3/101", 1, 0, false},
      {"mail vanished", "7/5/6/2/100", "7/4/6/2/101", 0, 1, false},
      {"mail arrived and vanished", "7/5/6/2/100", "7/5/7/2/102", 1, 1, false},
      {"more messages, yet nothing new or gone", "7/5/6/2/100", "7/6/7/2/101", 0, 0, true},
      {"a new UIDNEXT alone", "7/5/6/2/0", "7/5/7/2/0", 0, 0, true},
      {"numbered anew, whatever was found", "7/5/6/2/100", "8/5/6/2/100", 5, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(unsettled(c.before, c.now, c.found, c.gone), c.unsettled) << c.what;
}

TEST(ServerJudgement, AHeldFolderHasNewsOnlyWhenMailCameOrWent) {
  EXPECT_FALSE(mailCameOrWent("7/5/6/2/100", "9/5/6/1/104")) << "renumbered, flags changed";
  EXPECT_TRUE(mailCameOrWent("7/5/6/2/100", "7/6/7/2/101")) << "new mail";
  EXPECT_TRUE(mailCameOrWent("7/5/6/2/100", "7/4/6/2/101")) << "mail gone";
  EXPECT_TRUE(mailCameOrWent("7/5/6/2/100", "7/5/7/2/102")) << "came and went";
}

// One pass: the folders that would not settle if looked at, whether the server prompted it, and
// when it runs: when the next held thing is due (as the session's wait ends then), or at once.
struct Pass {
  std::map<std::string, Unrest> unsettled;
  bool prompted = true;
  bool early = false;                // runs before any hold ends (news, a wake)
  std::string newsFor;               // the server told news of this folder before the pass
};

// The hold each pass starts, in seconds, 0 for none.
std::vector<std::int64_t> holds(const std::vector<Pass>& passes) {
  ServerJudgement judgement(1s, 300s);
  Time now{};
  std::vector<std::int64_t> out;
  for (const auto& p : passes) {
    now += 1ms;
    if (!p.newsFor.empty()) judgement.release(p.newsFor, now);
    if (auto due = judgement.nextDue(now); due && !p.early) now = std::max(now, *due);
    std::map<std::string, Unrest> looked;
    std::set<std::string> held;
    for (const auto& [folder, why] : p.unsettled)
      if (!judgement.holds(folder, now)) looked.emplace(folder, why);
    for (const auto& [folder, hold] : judgement.currentHolds())
      if (judgement.holds(folder, now)) held.insert(folder);
    std::int64_t started = 0;
    for (const auto& h : judgement.afterPass(looked, held, p.prompted, now))
      started = std::max<std::int64_t>(started, std::chrono::duration_cast<std::chrono::seconds>(h.delay).count());
    out.push_back(started);
  }
  return out;
}

TEST(ServerJudgement, AFolderIsHeldLongerEachTimeItKeepsFailingToSettle) {
  struct Case {
    const char* what;
    std::vector<Pass> passes;
    std::vector<std::int64_t> holds;
  };
  const std::map<std::string, Unrest> inbox{{"INBOX", Unrest::keepsChanging}}, archive{{"Archive", Unrest::refuses}},
      both{{"INBOX", Unrest::keepsChanging}, {"Archive", Unrest::refuses}};
  const Pass changes{inbox, true, false, ""}, refuses{archive, true, false, ""}, calm{{}, true, false, ""},
      twoFolders{both, true, false, ""};
  const Pass woken{inbox, false, false, ""}, wokenEarly{inbox, false, true, ""}, newsEarly{inbox, true, true, "INBOX"};
  std::vector<Pass> many(12, changes);
  const Case cases[] = {
      {"two unsettled passes are no pattern yet", {changes, changes}, {0, 0}},
      {"from the third on the hold doubles", {changes, changes, changes, changes, changes}, {0, 0, 1, 2, 4}},
      {"up to the longest wait", many, {0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300}},
      {"a settled look starts over", {changes, changes, changes, calm, changes, changes}, {0, 0, 1, 0, 0, 0}},
      {"refusals count like changes", {refuses, refuses, refuses}, {0, 0, 1}},
      {"another folder is another run", {changes, refuses, changes, refuses}, {0, 0, 0, 0}},
      {"a folder keeps its run beside others", {changes, twoFolders, twoFolders, refuses}, {0, 0, 1, 1}},
      {"a pass the server did not prompt starts over", {changes, changes, woken, changes, changes}, {0, 0, 0, 0, 1}},
      {"the look that ends a hold needs no prompt", {changes, changes, changes, woken}, {0, 0, 1, 2}},
      {"a wake during a hold leaves the folder held", {changes, changes, changes, wokenEarly, changes}, {0, 0, 1, 0, 2}},
      {"news of the folder ends its hold at once", {changes, changes, changes, newsEarly}, {0, 0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.passes), c.holds) << c.what;
}

// From its first hold until a look finds it settled, and not after: a pass that ran while the
// folder was held and ends after the hold's time, and the look that starts the next hold, leave
// the sentence in place.
TEST(ServerJudgement, TheAccountNamesAHeldFolderUntilALookFindsItSettled) {
  ServerJudgement judgement(4s, 300s);
  Time now{};
  const std::map<std::string, Unrest> lists{{"Lists", Unrest::keepsChanging}};
  for (int i = 0; i < kRestlessPasses; ++i) judgement.afterPass(lists, {}, true, now += 1ms);
  const std::string held =
      "imap.example.com reports changes in Lists at every look that never settle, so that folder is now synced only "
      "every 4 seconds; the other folders sync as usual. If this goes on, ask your mail provider to check the server.";
  EXPECT_EQ(judgement.accountLine("imap.example.com", std::nullopt, now), held);
  EXPECT_TRUE(judgement.holds("Lists", now));
  EXPECT_FALSE(judgement.holds("INBOX", now)) << "only the restless folder waits";
  EXPECT_EQ(judgement.accountLine("imap.example.com", "The move was refused.", now), "The move was refused. " + held)
      << "a change the push gave up comes first";
  // A pass started while the folder was held ends after the hold's time.
  judgement.afterPass({}, {"Lists"}, true, now + 4s);
  EXPECT_FALSE(judgement.holds("Lists", now + 4s));
  EXPECT_EQ(judgement.accountLine("imap.example.com", std::nullopt, now + 4s), held) << "done between two holds";
  // The look at it finds it unsettled still: held twice as long.
  judgement.afterPass(lists, {}, false, now + 4s);
  EXPECT_EQ(judgement.accountLine("imap.example.com", std::nullopt, now + 4s),
            "imap.example.com reports changes in Lists at every look that never settle, so that folder is now synced "
            "only every 8 seconds; the other folders sync as usual. If this goes on, ask your mail provider to check "
            "the server.");
  // News of the folder ends its hold; the look it brings finds it settled, and only that ends the sentence.
  judgement.release("Lists", now + 5s);
  EXPECT_NE(judgement.accountLine("imap.example.com", std::nullopt, now + 5s), std::nullopt);
  judgement.afterPass({}, {}, true, now + 5s);
  EXPECT_EQ(judgement.accountLine("imap.example.com", std::nullopt, now + 5s), std::nullopt);

  ServerJudgement refusing(1s, 300s);
  refusing.afterPass({{"Archive", Unrest::refuses}}, {}, true, now);
  refusing.afterPass({{"Archive", Unrest::refuses}}, {}, true, now);
  refusing.afterPass({{"Archive", Unrest::refuses}}, {}, true, now);
  EXPECT_EQ(refusing.accountLine("imap.example.com", std::nullopt, now),
            "imap.example.com keeps refusing to hand over mail in Archive, so that folder is now tried only every 1 "
            "second; the other folders sync as usual. If this goes on, ask your mail provider to check the server.");
}

// With two folders held, the account names the one held longer, whichever comes first by name:
// the shorter hold ends sooner and says less of how the server behaves.
TEST(ServerJudgement, WithTwoFoldersHeldTheAccountNamesTheLongerHold) {
  for (const auto& [longer, shorter] : {std::pair{"Archive", "Lists"}, std::pair{"Lists", "Archive"}}) {
    SCOPED_TRACE(longer);
    ServerJudgement judgement(1s, 300s);
    Time now{};
    const std::map<std::string, Unrest> both{{longer, Unrest::keepsChanging}, {shorter, Unrest::keepsChanging}};
    judgement.afterPass({{longer, Unrest::keepsChanging}}, {}, true, now += 1ms);
    judgement.afterPass(both, {}, true, now += 1ms);
    judgement.afterPass(both, {}, true, now += 1ms);  // the first folder's third: held
    judgement.afterPass(both, {}, true, now += 1s);   // its hold over, held twice as long; the other's third
    ASSERT_EQ(judgement.currentHolds().at(longer).delay, 2s);
    ASSERT_EQ(judgement.currentHolds().at(shorter).delay, 1s);
    EXPECT_EQ(judgement.accountLine("imap.example.com", std::nullopt, now),
              fmt::format("imap.example.com reports changes in {} at every look that never settle, so that folder is "
                          "now synced only every 2 seconds; the other folders sync as usual. If this goes on, ask "
                          "your mail provider to check the server.",
                          longer));
  }
}

// A refused message is asked for again by itself, later each time; the account tells it from
// its second refusal on and forgets it once it arrives or is gone.
TEST(ServerJudgement, ARefusedMessageIsAskedForAgainLaterEachTime) {
  ServerJudgement judgement(1s, 8s);
  const std::string box = "acc/Stuck";
  RefusedMessage where;
  where.path = "Stuck";
  where.uidValidity = 7;
  Time now{};
  std::uint64_t pass = 1;
  judgement.refused(box, 3, where, pass, now);
  EXPECT_TRUE(judgement.waits(box, 3, now));
  EXPECT_FALSE(judgement.waits(box, 4, now));
  EXPECT_EQ(judgement.accountLine("h", std::nullopt, now), std::nullopt) << "one refusal may be passing";

  std::vector<std::int64_t> gaps;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto due = judgement.nextDue(now);
    ASSERT_TRUE(due);
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(*due - now).count());
    EXPECT_TRUE(judgement.takeDue(box, 7, *due - 1ms).empty()) << "not before its time";
    now = *due;
    EXPECT_EQ(judgement.takeDue(box, 7, now), std::vector<std::uint32_t>{3});
    EXPECT_TRUE(judgement.takeDue(box, 7, now).empty()) << "taken once per turn";
    judgement.refused(box, 3, where, ++pass, now);
    judgement.fetched(box, {3}, pass);
  }
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{1, 2, 4, 8, 8}));
  EXPECT_EQ(judgement.accountLine("h", std::nullopt, now),
            "h keeps refusing to hand over a message in Stuck, so it is left aside and asked for again in 8 seconds. "
            "If this goes on, ask your mail provider to check the server.");

  // Asked for again and not refused: it arrived or is gone, and the account says nothing more.
  now += 8s;
  EXPECT_EQ(judgement.takeDue(box, 7, now), std::vector<std::uint32_t>{3});
  judgement.fetched(box, {3}, ++pass);
  EXPECT_FALSE(judgement.waits(box, 3, now));
  EXPECT_EQ(judgement.nextDue(now), std::nullopt);
  EXPECT_EQ(judgement.accountLine("h", std::nullopt, now), std::nullopt);

  // A folder numbered anew, or gone, takes its refused messages with it.
  judgement.refused(box, 3, where, pass, now);
  EXPECT_TRUE(judgement.takeDue(box, 8, now + 1s).empty());
  EXPECT_FALSE(judgement.waits(box, 3, now));
  judgement.refused(box, 3, where, pass, now);
  judgement.keepMailboxes({"acc/INBOX"});
  EXPECT_FALSE(judgement.waits(box, 3, now));
}

// The messages of a held folder wait for its hold, so the wait for mail does not end for them.
TEST(ServerJudgement, MessagesOfAHeldFolderAreDueWithItsHold) {
  ServerJudgement judgement(1s, 300s);
  Time now{};
  const std::map<std::string, Unrest> stuck{{"Stuck", Unrest::keepsChanging}};
  for (int i = 0; i < kRestlessPasses; ++i) judgement.afterPass(stuck, {}, true, now);
  for (int i = 0; i < 3; ++i) judgement.afterPass({}, {"Stuck"}, true, now);
  RefusedMessage where;
  where.path = "Stuck";
  judgement.refused("acc/Stuck", 1, where, 1, now - 5s);
  EXPECT_EQ(judgement.nextDue(now), now + 1s);
  EXPECT_TRUE(judgement.dueMailboxes(now).empty());
  EXPECT_EQ(judgement.dueMailboxes(now + 1s).size(), 1u);
}

}  // namespace
