// Servers that are wrong in ways that could keep the account busy for nothing: one that gives a
// folder a new UIDVALIDITY at every look, one that does so only until a client opens the folder
// read-write, one that refuses to hand over a message, one that refuses a command it announced,
// and one that cannot parse a long UID set. The job must neither hammer them nor give up on the
// mail they do hand over, nor let them hold back other mail.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "sync/imap/uid_set.hpp"

#include "fault_proxy.hpp"
#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class UnsettledServerTest : public SyncTest {
 protected:
  void startWithProxy(const std::string& capability = "") {
    startServer(capability);
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
  }

  // How many commands the job sent whose line contains `what`.
  std::size_t sent(const std::string& what) {
    std::string log = proxy->clientLog();
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // How many messages the job asked for with commands whose line contains `items`, counting a
  // message as often as it was asked for; given `only`, that message alone.
  std::size_t fetched(const std::string& items, std::optional<std::uint32_t> only = std::nullopt) {
    std::string log = proxy->clientLog();
    std::size_t n = 0;
    for (std::size_t at = 0; at < log.size();) {
      auto end = log.find("\r\n", at);
      std::string line = log.substr(at, end - at);
      at = end == std::string::npos ? log.size() : end + 2;
      auto verb = line.find(" UID FETCH ");
      if (verb == std::string::npos || line.find(items) == std::string::npos) continue;
      verb += 11;
      auto set = imap::parseUidSet(line.substr(verb, line.find(' ', verb) - verb));
      if (!set) continue;
      auto uids = set->list(100000);
      if (uids) n += only ? std::count(uids->begin(), uids->end(), *only) : uids->size();
    }
    return n;
  }

  // Folder -> how many times the job opened it read-write.
  std::map<std::string, int> selects() {
    std::string log = proxy->clientLog();
    std::map<std::string, int> out;
    const std::string verb = " SELECT ";
    for (auto at = log.find(verb); at != std::string::npos; at = log.find(verb, at + 1)) {
      auto start = at + verb.size();
      std::string name = log.substr(start, log.find_first_of(" \r", start) - start);
      if (name.size() > 1 && name.front() == '"') name = name.substr(1, name.size() - 2);
      ++out[name];
    }
    return out;
  }

  std::unique_ptr<FaultProxy> proxy;
};

// Each look finds the INBOX renumbered, and the wait before IDLE finds it changed again: from
// the third such pass on the INBOX is held back, on the same connection, and the account says so.
// News of new mail ends the hold at once, so the mail is listed; a look that still finds the
// INBOX renumbered holds it twice as long. The look that finds the server back at its true number
// finds the INBOX settled: the account is done again at once and its mail is all there, each
// message once.
TEST_F(UnsettledServerTest, AnInboxRenumberedAtEveryLookIsHeldLongerEachTimeYetGetsItsNewMail) {
  startWithProxy();
  for (int i = 0; i < 3; ++i) admin->append("INBOX", message(fmt::format("n{}@x", i), "Numbered"));
  auto config = shortTimers();
  config.firstRetry = 1h;  // no hold ends by itself while the test runs
  config.longestRetry = 8h;
  config.timeouts.idle = 300s;  // only news ends the wait on the INBOX
  startSync(config);
  proxy->renumberFolder("INBOX");
  syncer->Wake(kAccount);
  auto held = [](int seconds) {
    return fmt::format(
        "127.0.0.1 reports changes in INBOX at every look that never settle, so that folder is now synced only every "
        "{} seconds; the other folders sync as usual. If this goes on, ask your mail provider to check the server.",
        seconds);
  };
  waitFor([&] { return !seenErrors().empty(); }, "the INBOX to be held");
  int messages = 3;
  // Delivers a message and waits until it is listed and the pass that found it has ended with
  // `holds` holds told in all.
  auto deliver = [&](const std::string& id, std::size_t holds) {
    admin->append("INBOX", message(id, "Arrived"));
    ++messages;
    waitFor([&] { return count("SELECT COUNT(*) FROM messages") == messages; }, "the new mail");
    waitFor([&] { return seenErrors().size() >= holds; }, "the pass to end");
  };
  // Only news starts a look at the held INBOX, and each look that finds it renumbered again holds
  // it twice as long.
  deliver("during-hold@x", 2);
  EXPECT_EQ(seenErrors(), (std::vector<std::string>{held(3600), held(7200)}));

  proxy->renumberFolder("");
  admin->append("INBOX", message("settling@x", "Arrived"));
  ++messages;
  waitFor([&] { return count("SELECT COUNT(*) FROM messages") == messages; }, "the new mail");
  waitFor([&] { return syncer->Progress(kAccount)->state == "done"; }, "the server to settle");
  admin->append("INBOX", message("settled@x", "Arrived"));
  waitFor([&] { return count("SELECT COUNT(*) FROM messages") == messages + 1; }, "the mail after settling");
  EXPECT_EQ(syncer->Progress(kAccount)->state, "done");
  EXPECT_EQ(seenErrors(), (std::vector<std::string>{held(3600), held(7200)}));
  EXPECT_EQ(sent(" LOGIN "), 1u) << "the holds are no reconnections";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 6);
}

// Mail that reaches a held INBOX while a pass runs, after the pass looked at the INBOX, is found by
// the look at the INBOX before the IDLE: the IDLE, begun after the mail came, has nothing to tell.
// Without LIST-STATUS the pass asks each folder's status in turn, the INBOX before "Zeta".
TEST_F(UnsettledServerTest, MailThatReachesAHeldInboxDuringAPassIsListedAfterIt) {
  startWithProxy("IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS LIST-EXTENDED "
                 "ESEARCH SPECIAL-USE CONDSTORE MOVE CHILDREN UNSELECT");
  admin->create("Zeta");
  auto config = shortTimers();
  config.firstRetry = 1h;  // no hold ends by itself while the test runs
  config.longestRetry = 8h;
  config.timeouts.idle = 1h;  // nor does the IDLE
  startSync(config);
  proxy->renumberFolder("INBOX");
  syncer->Wake(kAccount);
  waitFor([&] { return !seenErrors().empty(); }, "the INBOX to be held");
  waitFor([&] { return proxy->clientLog().ends_with(" IDLE\r\n"); }, "the account to idle");

  proxy->hold(" STATUS \"Zeta\" ");  // the woken pass, past its look at the INBOX
  std::jthread deliver([&](std::stop_token stop) {
    if (!proxy->waitUntilHolding(stop)) return;
    admin->append("INBOX", message("during-pass@x", "During a pass"));
    proxy->release();
  });
  syncer->Wake(kAccount);
  waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE id = '" + box("during-pass@x") + "'") == 1; },
          "the mail delivered during the pass");
}

// A folder that never settles, or one message the server always refuses to hand over, holds back
// only that folder or that message: the INBOX gets every new message at once, the rest of the
// folder arrives, and the account names the folder.
TEST_F(UnsettledServerTest, ARestlessFolderOrARefusedMessageHoldsBackNothingElse) {
  struct Case {
    const char* what;
    std::chrono::milliseconds firstRetry;
    std::function<void()> arrange;  // after the folder "Stuck" is made, before the sync starts
    std::string named;              // what the account line says
  };
  std::uint32_t refusedUid = 0;
  const Case cases[] = {
      {"a folder renumbered at every look", 1h, [&] { proxy->renumberFolder("Stuck"); },
       "reports changes in Stuck at every look that never settle, so that folder is now synced only every 3600 seconds"},
      {"a message whose body the server always refuses", 100ms,
       [&] {
         proxy->refuse("BODY.PEEK[]<0.", 1000000, "NO [SERVERBUG] Internal error occurred", refusedUid, "Stuck");
       },
       "keeps refusing to hand over a message in Stuck, so it is left aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startOver();
    startWithProxy();
    admin->create("Stuck");
    refusedUid = admin->append("Stuck", message("refused@x", "Never handed over"));
    admin->append("Stuck", message("fine@x", "Handed over"));
    c.arrange();
    auto config = shortTimers();
    config.timeouts.idle = 300s;  // only news ends the wait on the INBOX
    config.firstRetry = c.firstRetry;
    config.longestRetry = 8h;
    startSync(config);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id = 'fine@x'"), 1);

    // Mail arriving in the INBOX starts each pass at the server's word.
    for (int i = 0; i < 5; ++i) {
      admin->append("INBOX", message(fmt::format("new{}@x", i), "New"));
      waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE subject = 'New'") == i + 1; },
              "the new mail in the INBOX");
    }
    waitFor(
        [&] {
          auto p = syncer->Progress(kAccount);
          return p->state == "error" && p->error.find(c.named) != std::string::npos;
        },
        "the account to name the folder");
    std::size_t looks = sent("EXAMINE \"Stuck\"");
    admin->append("INBOX", message("while-held@x", "While held"));
    waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE header_id = 'while-held@x'") == 1; },
            "the new mail while the folder is held");
    if (c.firstRetry == 1h) {
      EXPECT_EQ(sent("EXAMINE \"Stuck\""), looks) << "the held folder was looked at";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id = 'refused@x'"), c.firstRetry == 1h ? 1 : 0);
    EXPECT_EQ(sent(" LOGIN "), 1u);
    // Each refused attempt waits twice as long as the one before: a handful, not one per pass.
    EXPECT_LT(proxy->refused(), 20);
  }
}

// With a folder held and mail arriving in the INBOX, the account says so from the folder's first
// hold until a look finds it settled, and not after: small imports leave the sentence as it is,
// a large one shows its progress with the sentence kept, it never reads "done" between two holds,
// and it is told as a notice of a running sync, not as a failed one.
TEST_F(UnsettledServerTest, TheAccountLineNamesAHeldFolderFromItsFirstHoldUntilItSettles) {
  startWithProxy();
  admin->create("Stuck");
  admin->append("Stuck", message("stuck@x", "Stuck"));
  proxy->renumberFolder("Stuck");
  struct Shown {
    std::string state;
    std::int64_t total;
    std::string error;
    bool notice;
    bool operator==(const Shown&) const = default;
  };
  std::mutex shownMu;
  std::vector<Shown> shown;  // each state the account showed, in order
  onSignal = [&] {
    auto p = syncer ? syncer->Progress(kAccount) : std::nullopt;
    if (!p) return;
    Shown now{p->state, p->total, p->error, p->notice};
    std::lock_guard lock(shownMu);
    if (shown.empty() || !(shown.back() == now)) shown.push_back(now);
  };
  auto config = shortTimers();
  config.timeouts.idle = 300s;  // news and the end of a hold end the wait, nothing else
  config.firstRetry = 300ms;    // holds end by themselves while the test runs, longer each time
  config.longestRetry = 1h;
  startSync(config);
  int inbox = 0;
  auto deliver = [&] {
    admin->append("INBOX", message(fmt::format("in{}@x", inbox), "Arrived"));
    ++inbox;
    waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE subject = 'Arrived'") == inbox; }, "the new mail");
  };
  const std::string named = "127.0.0.1 reports changes in Stuck at every look that never settle";
  auto namesStuck = [&] { return syncer->Progress(kAccount)->error.find(named) != std::string::npos; };
  // Each new mail starts a pass at the server's word, and each looks at the renumbered folder.
  for (int i = 0; i < 10 && !namesStuck(); ++i) deliver();
  ASSERT_TRUE(namesStuck());
  for (int i = 0; i < 3; ++i) deliver();

  // A large import: the wait for mail cannot end until all of it is there, so one pass finds it.
  proxy->hold("DONE");
  admin->append("INBOX", message("many@x", "Many"));
  ASSERT_TRUE(proxy->waitUntilHolding(std::stop_token{}));
  for (int i = 0; i < 24; ++i) admin->append("INBOX", message(fmt::format("many{}@x", i), "Many"));
  proxy->release();
  waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE subject = 'Many'") == 25; }, "the large import");
  for (int i = 0; i < 3; ++i) deliver();

  std::size_t settling = 0;
  {
    std::lock_guard lock(shownMu);
    settling = shown.size();
  }
  proxy->renumberFolder("");
  // The hold's end brings the look that finds the folder settled.
  waitFor([&] { return syncer->Progress(kAccount)->state == "done"; }, "the folder to settle");
  deliver();
  EXPECT_EQ(syncer->Progress(kAccount)->state, "done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id = 'stuck@x'"), 1);

  std::lock_guard lock(shownMu);
  auto first = std::find_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.error.find(named) == 0; });
  ASSERT_NE(first, shown.end());
  auto done = std::find_if(first, shown.end(), [](const Shown& s) { return s.state == "done"; });
  ASSERT_NE(done, shown.end());
  EXPECT_GE(static_cast<std::size_t>(done - shown.begin()), settling) << "done while the folder was still renumbered";
  bool largeImportShown = false;
  for (auto at = first; at != done; ++at) {
    SCOPED_TRACE(fmt::format("state {} of {}: {} {}", at - shown.begin(), shown.size(), at->state, at->error));
    EXPECT_EQ(at->error.find(named), 0u);
    EXPECT_TRUE(at->notice) << "told as a failed sync";
    if (at->state == "importing") {
      EXPECT_GE(at->total, 20) << "a small import took the sentence's place";
      largeImportShown = true;
    } else {
      EXPECT_EQ(at->state, "error");
    }
  }
  EXPECT_TRUE(largeImportShown);
  for (auto at = done; at != shown.end(); ++at) EXPECT_EQ(at->error.find(named), std::string::npos);
}

// A session that fails while the account tells of a refused message is shown as a failed sync,
// not as a notice of a running one: the user is offered to try again and the account is marked.
// The next session's pass tells of the message again.
TEST_F(UnsettledServerTest, ALostConnectionWhileTheAccountTellsANoticeIsShownAsAFailedSync) {
  startWithProxy();
  auto refused = admin->append("INBOX", message("refused@x", "Never handed over"));
  proxy->refuse("BODY.PEEK[]<0.", 1000000, "NO [SERVERBUG] Internal error occurred", refused);
  std::mutex shownMu;
  std::vector<SyncProgress> shown;  // each state the account showed, in order
  onSignal = [&] {
    auto p = syncer ? syncer->Progress(kAccount) : std::nullopt;
    std::lock_guard lock(shownMu);
    if (p) shown.push_back(*p);
  };
  auto failures = [&] {
    std::lock_guard lock(shownMu);
    std::vector<SyncProgress> out;
    for (const auto& p : shown)
      if (p.state == "error" && p.error.find("keeps refusing") == std::string::npos) out.push_back(p);
    return out;
  };
  auto telling = [&] {
    auto p = syncer->Progress(kAccount);
    return p->notice && p->error.find("keeps refusing to hand over a message in INBOX") != std::string::npos;
  };
  auto config = shortTimers();
  config.timeouts.idle = 300s;
  config.firstRetry = 100ms;
  config.longestRetry = 8h;
  startSync(config);
  waitFor(telling, "the account to tell of the refused message");

  proxy->onClient("DONE", false, 0ms);
  syncer->Wake(kAccount);
  waitFor([&] { return !failures().empty(); }, "the lost connection to be shown");
  for (const auto& p : failures()) EXPECT_FALSE(p.notice) << "shown as a notice: " << p.error;
  waitFor(telling, "the next session to tell of the refused message again");
  EXPECT_EQ(sent(" LOGIN "), 2u);
}

// A message refused twice, so the account told it, is forgotten once it arrives: the account is
// done again and the message is not asked for again with the mail that comes after it.
TEST_F(UnsettledServerTest, AMessageRefusedTwiceAndThenHandedOverIsForgotten) {
  startWithProxy();
  auto late = admin->append("INBOX", message("late@x", "Handed over at last"));
  proxy->refuse("BODY.PEEK[]<0.", 2, "NO [SERVERBUG] Internal error occurred", late);
  auto config = shortTimers();
  config.timeouts.idle = 300s;
  config.firstRetry = 100ms;
  config.longestRetry = 8h;
  startSync(config);
  waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE header_id = 'late@x'") == 1; }, "the message");
  waitFor([&] { return syncer->Progress(kAccount)->state == "done"; }, "the account to be done");
  EXPECT_EQ(proxy->refused(), 2);
  auto told = seenErrors();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("keeps refusing to hand over a message in INBOX"), std::string::npos) << told[0];
  for (int i = 0; i < 3; ++i) {
    admin->append("INBOX", message(fmt::format("after{}@x", i), "After"));
    waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE subject = 'After'") == i + 1; }, "the new mail");
  }
  EXPECT_EQ(fetched("BODY.PEEK[]<0.", late), 3u) << "asked for after it arrived";
  EXPECT_EQ(syncer->Progress(kAccount)->state, "done");
}

// A refused message waits for its turn: mail arriving in its folder at every pass does not bring
// its next attempt forward.
TEST_F(UnsettledServerTest, ARefusedMessageWaitsForItsTurnWhateverMailComesBesideIt) {
  startWithProxy();
  auto refused = admin->append("INBOX", message("refused@x", "Never handed over"));
  proxy->refuse("BODY.PEEK[]<0.", 1000000, "NO [SERVERBUG] Internal error occurred", refused);
  auto config = shortTimers();
  config.timeouts.idle = 300s;
  config.firstRetry = 1h;  // its next turn does not come while the test runs
  config.longestRetry = 8h;
  startSync(config);
  for (int i = 0; i < 6; ++i) {
    admin->append("INBOX", message(fmt::format("beside{}@x", i), "Beside"));
    waitFor([&] { return count("SELECT COUNT(*) FROM messages WHERE subject = 'Beside'") == i + 1; }, "the new mail");
  }
  EXPECT_EQ(fetched("BODY.PEEK[]<0.", refused), 1u);
  EXPECT_EQ(proxy->refused(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id = 'refused@x'"), 0);
}

// A server that announces NAMESPACE and then refuses the command has told nothing about its
// folders: they are synced as they are listed.
TEST_F(UnsettledServerTest, AServerThatRefusesItsAnnouncedNamespaceStillSyncs) {
  startWithProxy();
  admin->append("INBOX", message("ns@x", "Namespace"));
  proxy->refuse("NAMESPACE", 1000000, "NO [SERVERBUG] Internal error occurred");
  startSync(shortTimers());
  EXPECT_GT(proxy->refused(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE header_id = 'ns@x'"), 1);
  EXPECT_EQ(syncer->Progress(kAccount)->state, "done");
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
}

// A server that answers BAD to a long UID set still hands over every message: the set is asked
// for in halves until the pieces are short enough, not one message at a time.
TEST_F(UnsettledServerTest, ALongUidSetTheServerCannotParseIsFetchedInSmallerPieces) {
  startWithProxy();
  std::vector<std::uint32_t> uids;
  for (int i = 0; i < 40; ++i) uids.push_back(admin->append("INBOX", message(fmt::format("s{}@x", i), "Sparse")));
  // Every other message gone, so no two UIDs join into a range.
  for (std::size_t i = 0; i < uids.size(); i += 2) admin->expunge("INBOX", uids[i]);
  proxy->refuseSetsLongerThan(20);
  startSync(shortTimers());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 20);
  EXPECT_GT(proxy->refused(), 0);
  EXPECT_LT(sent("HEADER.FIELDS (MESSAGE-ID)"), 10u);
  EXPECT_LT(sent("BODY.PEEK[]<0."), 10u);
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
}

// Servers that keep a folder's numbering only once some client has opened it read-write, and
// until then number it anew at every look: from the first look on, or only once the job has
// synchronised the folders (the numbering it stored is then the lasting one), and again after
// new mail came in. Some number the folder anew only once and then answer STATUS and EXAMINE
// alike: only the numbering stored from the last pass tells that the new one will not last.
// Each folder is opened read-write once each time and its mail is fetched once, also over later
// passes; a server whose numbering holds is never opened read-write.
struct Numbering {
  const char* name;
  bool renumbers;
  bool fromTheStart;
  bool alike = false;  // one made-up number per folder, the same at every look
};

void PrintTo(const Numbering& n, std::ostream* out) { *out << n.name; }

class NumberingKeptOnceOpened : public UnsettledServerTest, public ::testing::WithParamInterface<Numbering> {};

TEST_P(NumberingKeptOnceOpened, EachMessageIsFetchedOnceAndTheFolderOpenedReadWriteOnceEachTime) {
  startWithProxy();
  admin->create("Archive");
  admin->create("Lists/dev");
  std::vector<std::uint32_t> inbox, archive;
  for (int i = 0; i < 3; ++i) inbox.push_back(admin->append("INBOX", message(fmt::format("in{}@x", i), "Inbox")));
  for (int i = 0; i < 2; ++i) archive.push_back(admin->append("Archive", message(fmt::format("ar{}@x", i), "Archived")));
  for (int i = 0; i < 2; ++i) admin->append("Lists/dev", message(fmt::format("dev{}@x", i), "Dev list"));
  if (GetParam().renumbers && GetParam().fromTheStart) proxy->renumberUntilSelected(GetParam().alike);
  // The numbers the proxy made up for a look, kept as a folder's numbering or in its status.
  const std::string madeUp =
      "SELECT COUNT(*) FROM mailboxes WHERE uid_validity >= 4000000000 OR "
      "CAST(substr(status, 1, instr(status, '/') - 1) AS INTEGER) >= 4000000000";
  startSync(shortTimers());
  // What the first pass remembers is the lasting numbering, so the next pass has nothing to do.
  EXPECT_EQ(count(madeUp), 0);
  if (GetParam().renumbers && !GetParam().fromTheStart) proxy->renumberUntilSelected(GetParam().alike);
  // Another client of the user reads and stars mail meanwhile: a change of flags is no change
  // of numbering.
  admin->store("INBOX", inbox[0], "+FLAGS", "\\Seen");
  admin->store("Archive", archive[1], "+FLAGS", "\\Flagged");
  syncNow();
  admin->store("INBOX", inbox[2], "+FLAGS", "\\Flagged");
  syncNow();
  admin->append("Archive", message("late@x", "Archived later"));
  admin->append("INBOX", message("new@x", "New"));
  // Such servers number a folder anew again once new mail came in while nobody had it open
  // read-write.
  if (GetParam().renumbers) proxy->renumberUntilSelected(GetParam().alike);
  syncNow();

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 9);
  EXPECT_EQ(fetched("MESSAGE-ID"), 9u) << "headers asked for again";
  EXPECT_EQ(fetched("BODY.PEEK[]<0."), 9u) << "messages fetched again";
  EXPECT_EQ(count(madeUp), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE seen = 1 OR flagged = 1"), 3);
  EXPECT_TRUE(seenErrors().empty()) << seenErrors().front();
  auto opened = selects();
  if (!GetParam().renumbers) {
    EXPECT_TRUE(opened.empty()) << opened.begin()->first;
  } else {
    // Once for each time the server numbered the folders anew.
    for (const char* folder : {"INBOX", "Archive", "Lists/dev"}) EXPECT_EQ(opened[folder], 2) << folder;
    for (const auto& [folder, times] : opened) EXPECT_EQ(times, 2) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, NumberingKeptOnceOpened,
                         ::testing::Values(Numbering{"RenumberedFromTheFirstLook", true, true},
                                           Numbering{"RenumberedOnceSynchronised", true, false},
                                           Numbering{"RenumberedOnceAndAnsweredAlike", true, false, true},
                                           Numbering{"NumberingThatHolds", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
