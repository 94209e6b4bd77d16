// Filing whole conversations against a real Dovecot, some through a proxy that cuts the line:
// the server ends up with exactly the asked-for copies, the store knows them without waiting for a
// pass, and every refusal leaves the server's mail as it was.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "../../mailsync/tests/fault_proxy.hpp"
#include "../../mailsync/tests/sync_fixture.hpp"
#include "../../syncer/tests/syncer_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class FilingTest : public SyncTest {
 protected:
  void startWithProxy(const std::string& capability = "") {
    startServer(capability);
    proxy = std::make_unique<FaultProxy>(dovecot->plainPort());
    accountPort = proxy->port();
  }
  // A two-message conversation in the INBOX: "<tag>1@x" and its reply "<tag>2@x".
  void conversation(const std::string& tag, const std::string& folder = "INBOX") {
    admin->append(folder, message(tag + "1@x", "Invoice " + tag));
    admin->append(folder, message(tag + "2@x", "Re: Invoice " + tag, "Bob <bob@example.com>",
                                  "In-Reply-To: <" + tag + "1@x>\r\n"));
  }
  Status file(const std::string& tag, const std::string& folder, bool move) {
    return syncer->fileThread({}, kAccount, threadOf(tag + "1@x"), folder, move);
  }
  // "uid message-id" of the store's locations in a folder, and of the server's messages there.
  std::vector<std::string> stored(const std::string& path) {
    return column(fmt::format(
        "SELECT uid || ' ' || message_id FROM message_locations WHERE mailbox_id = '{}' ORDER BY 1", box(path)));
  }
  std::vector<std::string> onServer(const std::string& path) {
    std::vector<std::string> out;
    admin->select(path);
    auto fetched = admin->client().uidFetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    if (!fetched) return out;
    for (const auto& m : *fetched) {
      std::string header = m.sections.empty() ? "" : m.sections.front().bytes;
      auto lt = header.find('<'), gt = header.find('>');
      if (lt == std::string::npos || gt == std::string::npos) continue;
      out.push_back(fmt::format("{} {}/{}", *m.uid, kAccount, header.substr(lt + 1, gt - lt - 1)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> serverFolders() {
    std::vector<std::string> out;
    auto listed = admin->client().list();
    if (listed)
      for (const auto& f : *listed) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Stops the job and waits for its task to end, so whatever the store knows afterwards the
  // filing itself recorded.
  void stopJob() {
    syncer->Stop(kAccount);
    while (SyncerProbe::tasks(*syncer) != 0) std::this_thread::yield();
  }
  // The filing wakes the job when it ends, and the job's push may take the lock at once: the
  // filing's own hold is over once the lock can be taken within a short while.
  bool lockFree() {
    std::unique_lock lock(syncer->mailWrite(kAccount), std::defer_lock);
    for (int i = 0; i < 100 && !lock.try_lock(); ++i) std::this_thread::sleep_for(50ms);
    return lock.owns_lock();
  }

  // The bodies of the messages in a folder, sorted, each with " (deleted)" when marked so.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    admin->select(path);
    auto fetched = admin->client().uidFetch("1:*", "(UID FLAGS BODY.PEEK[TEXT])");
    if (!fetched) return out;
    for (const auto& m : *fetched) {
      // A flag change the server tells in passing is no message of its own.
      if (m.sections.empty()) continue;
      auto flags = m.flags.value_or(std::vector<std::string>{});
      bool deleted = std::count(flags.begin(), flags.end(), "\\Deleted") > 0;
      out.push_back(m.sections.front().bytes + (deleted ? " (deleted)" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<FaultProxy> proxy;
};

const std::string kMine = "The figures for the board, final.\r\n";
const std::string kTheirs = "The figures for the board, draft.\r\n";

// The target already holds a look-alike of the INBOX message: one Message-ID, Date, sender and
// subject, another body. The store shows them as one message; the filing moves the INBOX
// message all the same, with MOVE or without it, and both bodies stand in the target.
TEST_F(FilingTest, MovingIntoAFolderWithALookAlikeKeepsBothBodies) {
  struct Case {
    const char* name;
    bool withMove;
    std::string folder;
  } cases[] = {{"without MOVE, below INBOX.", false, "INBOX.Archive"}, {"with MOVE", true, "Filed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withMove) startServer();
    else startServer(imap::testing::inboxPrefixLayout());
    admin->create(c.folder);
    admin->append(c.folder, message("f1@x", "Figures", "Bob <bob@example.com>", "", kTheirs));
    admin->append("INBOX", message("f1@x", "Figures", "Bob <bob@example.com>", "", kMine));
    startSync(shortTimers());
    ASSERT_EQ(count("SELECT COUNT(*) FROM message_locations"), 2) << "the store does not show the two as one";
    ASSERT_TRUE(syncer->fileThread({}, kAccount, threadOf("f1@x"), c.folder, true));
    EXPECT_EQ(bodies("INBOX"), std::vector<std::string>{});
    EXPECT_EQ(bodies(c.folder), (std::vector<std::string>{kTheirs, kMine}));
    startOver();
  }
}

// A copy an earlier filing made and could not take back counts only while the server holds it
// without \Deleted: one another client marked, or expunged, is no reason to remove the original,
// which is copied again.
TEST_F(FilingTest, AKnownCopyAnotherClientRemovedIsMadeAgain) {
  for (bool expunged : {false, true}) {
    SCOPED_TRACE(expunged ? "expunged" : "marked \\Deleted");
    startWithProxy(kWithoutMove);
    admin->create("Done");
    admin->append("INBOX", message("g1@x", "Figures", "Bob <bob@example.com>", "", kMine));
    startSync(shortTimers());
    // The original's expunge and the copy's take-back are refused: the copy stays, known.
    proxy->refuse("UID EXPUNGE", 2, "NO [CANNOT] expunge refused by the test");
    ASSERT_FALSE(syncer->fileThread({}, kAccount, threadOf("g1@x"), "Done", true));
    ASSERT_EQ(bodies("Done"), std::vector<std::string>{kMine});
    admin->store("Done", admin->uids("Done").front(), "+FLAGS.SILENT", "\\Deleted");
    if (expunged) admin->expungeMarked("Done");

    ASSERT_TRUE(syncer->fileThread({}, kAccount, threadOf("g1@x"), "Done", true));
    admin->expungeMarked("Done");
    EXPECT_EQ(bodies("INBOX"), std::vector<std::string>{});
    EXPECT_EQ(bodies("Done"), std::vector<std::string>{kMine}) << "the message is lost";
    startOver();
  }
}

// A copy the server would not take back stays known: the next filing, before any pass has
// looked at the folder, uses it instead of copying the message a second time.
TEST_F(FilingTest, ACopyThatCouldNotBeTakenBackServesTheNextFiling) {
  startWithProxy(kWithoutMove);
  admin->create("Done");
  admin->append("INBOX", message("j1@x", "Figures", "Bob <bob@example.com>", "", kMine));
  startSync(shortTimers());
  stopJob();
  // The original's expunge and the copy's take-back are refused.
  proxy->refuse("UID EXPUNGE", 2, "NO [CANNOT] expunge refused by the test");
  ASSERT_FALSE(syncer->fileThread({}, kAccount, threadOf("j1@x"), "Done", true));
  ASSERT_EQ(bodies("Done"), std::vector<std::string>{kMine});
  ASSERT_TRUE(syncer->fileThread({}, kAccount, threadOf("j1@x"), "Done", true));
  EXPECT_EQ(bodies("INBOX"), std::vector<std::string>{});
  EXPECT_EQ(bodies("Done"), std::vector<std::string>{kMine}) << "the message was copied twice";
}

// The server refuses the original's expunge and then to take its \Deleted mark off: the
// original's copy stays, so another client's expunge of both folders leaves the message.
TEST_F(FilingTest, AnOriginalThatKeepsItsMarkKeepsItsCopy) {
  startWithProxy(kWithoutMove);
  admin->create("Done");
  admin->append("INBOX", message("h1@x", "Figures", "Bob <bob@example.com>", "", kMine));
  startSync(shortTimers());
  // The job's next push would finish the move once the server allows it: here it does not run.
  stopJob();
  proxy->refuse("UID EXPUNGE", 1, "NO [CANNOT] expunge refused by the test");
  // The mark is taken off before the copy as ever; from the copy on, the server refuses to.
  proxy->hold("UID COPY");
  std::jthread server([&](std::stop_token stop) {
    if (!proxy->waitUntilHolding(stop)) return;
    proxy->refuse("-FLAGS.SILENT (\\Deleted)", 1, "NO [CANNOT] refused by the test", std::nullopt, "INBOX");
    proxy->release();
  });
  ASSERT_FALSE(syncer->fileThread({}, kAccount, threadOf("h1@x"), "Done", true));
  server = {};
  ASSERT_EQ(proxy->refused(), 2);
  EXPECT_EQ(bodies("INBOX"), std::vector<std::string>{kMine + " (deleted)"});
  admin->expungeMarked("INBOX");
  admin->expungeMarked("Done");
  EXPECT_EQ(bodies("Done"), std::vector<std::string>{kMine}) << "the message is lost";
}

TEST_F(FilingTest, LabellingKeepsTheOriginalsAndKnowsTheCopiesAtOnce) {
  startServer();
  admin->create("Projects");
  conversation("a");
  startSync(shortTimers());
  stopJob();
  int changesBefore = changes;

  ASSERT_TRUE(file("a", "Projects/2026", false));
  EXPECT_EQ(onServer("INBOX").size(), 2u) << "labelling keeps the originals";
  EXPECT_EQ(onServer("Projects/2026").size(), 2u);
  EXPECT_EQ(stored("Projects/2026"), onServer("Projects/2026")) << "known without a pass";
  EXPECT_EQ(stored("INBOX"), onServer("INBOX"));
  EXPECT_EQ(column("SELECT name || '|' || COALESCE(parent_id, '') FROM mailboxes WHERE id = '" + box("Projects/2026") +
                   "'"),
            std::vector<std::string>{"Projects/2026|" + box("Projects")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_mailboxes WHERE mailbox_id = '" + box("Projects/2026") + "'"), 1);
  EXPECT_GT(changes, changesBefore);

  // Everything is there already: no second copy, and still a success.
  auto folders = serverFolders();
  ASSERT_TRUE(file("a", "projects/2026", false));
  EXPECT_EQ(onServer("Projects/2026").size(), 2u);
  EXPECT_EQ(serverFolders(), folders);
}

TEST_F(FilingTest, AFolderNameMatchesBeyondAsciiCaseAndAnAmbiguousNameNeedsItsPath) {
  startServer();
  for (const char* f : {"Счета", "Home", "Home/Work", "Office", "Office/Work"}) admin->create(f);
  conversation("b");
  startSync(shortTimers());
  auto before = serverFolders();

  ASSERT_TRUE(file("b", "счета", false));
  EXPECT_EQ(serverFolders(), before) << "no second folder for another letter case";
  EXPECT_EQ(stored("Счета").size(), 2u);

  auto ambiguous = file("b", "work", false);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(), "More than one folder has that name. Use its full folder path.");
  ASSERT_TRUE(file("b", "Office/Work", false));
  EXPECT_EQ(onServer("Office/Work").size(), 2u);
  EXPECT_TRUE(onServer("Home/Work").empty());
}

// A parent the server lists as unable to hold mail is no place to file into, by its name or by
// its path, labelling or moving: the mail stays where it was and no folder is made.
TEST_F(FilingTest, AFolderThatOnlyHoldsFoldersIsRefused) {
  startServer();
  admin->create("Lists/dev");
  conversation("c");
  startSync(shortTimers());
  auto folders = serverFolders();
  auto inbox = onServer("INBOX");
  for (const char* target : {"Lists", "lists"})
    for (bool move : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", target, move ? "moved" : "labelled"));
      auto filed = file("c", target, move);
      ASSERT_FALSE(filed);
      EXPECT_EQ(filed.error().text(), "That folder only holds other folders. Choose a folder inside it.");
      EXPECT_EQ(onServer("INBOX"), inbox);
      EXPECT_EQ(serverFolders(), folders);
    }
  ASSERT_TRUE(file("c", "Lists/dev", true));
  EXPECT_EQ(onServer("Lists/dev").size(), 2u);
}

TEST_F(FilingTest, MovingLeavesTheSentCopyAndRemovesADoubleFromTheInbox) {
  startServer();
  admin->create("Done");
  admin->append("INBOX", message("c1@x", "Plans"));
  admin->append("Sent", message("c2@x", "Re: Plans", std::string("Alice <") + kMe + ">", "In-Reply-To: <c1@x>\r\n"));
  admin->append("INBOX", message("c3@x", "Re: Plans", "Bob <bob@example.com>", "In-Reply-To: <c2@x>\r\n"));
  admin->append("Done", message("c3@x", "Re: Plans", "Bob <bob@example.com>", "In-Reply-To: <c2@x>\r\n"));
  startSync(shortTimers());
  ASSERT_EQ(threadOf("c1@x"), threadOf("c3@x"));

  ASSERT_TRUE(syncer->fileThread({}, kAccount, threadOf("c1@x"), "Done", true));
  EXPECT_TRUE(onServer("INBOX").empty());
  EXPECT_EQ(onServer("Sent").size(), 1u) << "the sent copy stays";
  EXPECT_EQ(onServer("Done").size(), 2u) << "c1 moved, c3 not copied twice";
  EXPECT_EQ(stored("Done"), onServer("Done"));
  EXPECT_TRUE(stored("INBOX").empty());
  EXPECT_EQ(stored("Sent"), onServer("Sent"));
}

TEST_F(FilingTest, AServerWithoutUidplusRefusesAndExpungesNothing) {
  // Neither MOVE nor UIDPLUS: no way to remove exactly one message.
  startServer("IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE LIST-EXTENDED SPECIAL-USE CHILDREN UNSELECT");
  admin->create("Done");
  admin->append("INBOX", message("d1@x", "Both"));
  admin->append("Done", message("d1@x", "Both"));
  conversation("e");
  startSync(shortTimers());
  struct Case {
    std::string tag, sentence;
  } cases[] = {{"d", "This server cannot safely remove the existing source copy."},
               {"e", "This server cannot safely move mail."}};
  for (const auto& c : cases) {
    auto filed = file(c.tag, "Done", true);
    ASSERT_FALSE(filed) << c.tag;
    EXPECT_EQ(filed.error().text(), c.sentence);
  }
  EXPECT_EQ(onServer("INBOX").size(), 3u);
  EXPECT_EQ(onServer("Done").size(), 1u);
  for (const auto& [uid, flags] : admin->flags("INBOX"))
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Deleted"), 0) << uid;
  EXPECT_TRUE(lockFree());
}

// Without MOVE, a refused expunge leaves the original where it was and the copy, which the
// server would not take back either, without its \Deleted mark: no message is left only as a
// copy another client's expunge erases. Filed again, the move finishes with one copy each.
TEST_F(FilingTest, AMoveWhoseExpungesAreRefusedLeavesNoCopyMarkedDeleted) {
  startWithProxy(kWithoutMove);
  admin->create("Done");
  conversation("r");
  startSync(shortTimers());
  proxy->refuse("UID EXPUNGE", 2, "NO [CANNOT] expunge refused by the test");
  ASSERT_FALSE(file("r", "Done", true));
  ASSERT_EQ(proxy->refused(), 2) << "the take-back of the copy was not refused";
  for (const char* folder : {"INBOX", "Done"})
    for (const auto& [uid, flags] : admin->flags(folder))
      EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Deleted"), 0) << folder << " " << uid;

  ASSERT_TRUE(file("r", "Done", true));
  admin->expungeMarked("INBOX");
  admin->expungeMarked("Done");
  EXPECT_TRUE(onServer("INBOX").empty());
  EXPECT_EQ(onServer("Done").size(), 2u);
  EXPECT_EQ(stored("Done"), onServer("Done"));
}

// A copy takes the flags of its original. An original another client marked \Deleted and left
// unexpunged is moved all the same, and its copy carries no such mark: an expunge afterwards
// leaves both messages where they were filed.
TEST_F(FilingTest, AMoveWithoutMoveNeverMakesACopyMarkedDeleted) {
  startServer(kWithoutMove);
  admin->create("Done");
  conversation("u");
  startSync(shortTimers());
  stopJob();
  admin->store("INBOX", admin->uids("INBOX").front(), "+FLAGS.SILENT", "\\Deleted");
  ASSERT_TRUE(file("u", "Done", true));
  admin->expungeMarked("Done");
  EXPECT_EQ(onServer("Done").size(), 2u);
  EXPECT_TRUE(onServer("INBOX").empty());
}

TEST_F(FilingTest, ARenumberedSourceFolderStopsTheFilingBeforeAnyCopy) {
  startWithProxy();
  admin->create("Kept");
  conversation("f");
  startSync(shortTimers());
  stopJob();
  admin.reset();  // doveadm needs the mailbox to itself
  std::string cmd = fmt::format("doveadm -c '{}' mailbox update -u alice --uid-validity 4242 INBOX", dovecot->configFile());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  admin = std::make_unique<Admin>(dovecot->plainPort());

  auto filed = file("f", "Kept", false);
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().text(), "The source folder changed on the server. Sync it before filing this email.");
  EXPECT_EQ(proxy->clientLog().find("COPY"), std::string::npos);
  EXPECT_TRUE(onServer("Kept").empty());
}

TEST_F(FilingTest, ARefusedEarlierChangeHoldsTheFilingBack) {
  startWithProxy();
  admin->create("Later");
  conversation("g");
  startSync(shortTimers());
  stopJob();
  ASSERT_TRUE(dir.store->SetFlags(threadOf("g1@x"), false, std::nullopt));
  proxy->refuse("+FLAGS (\\Seen)", 1);

  auto filed = file("g", "Later", false);
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().text(),
            "Earlier mailbox changes are still syncing. Wait for them before filing this conversation.");
  EXPECT_EQ(proxy->refused(), 1);
  EXPECT_TRUE(onServer("Later").empty());
  // Once the change went through, the same filing succeeds.
  ASSERT_TRUE(file("g", "Later", false));
  EXPECT_EQ(onServer("Later").size(), 2u);
}

TEST_F(FilingTest, ALocalOnlyConversationWaitsForSync) {
  startServer();
  conversation("h");
  startSync(shortTimers());
  stopJob();
  ASSERT_TRUE(dir.store->RemoveLocations(box("INBOX"), admin->uids("INBOX")));
  auto filed = file("h", "Anywhere", false);
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().text(), "Wait for this email to finish syncing before filing it.");
  auto folders = serverFolders();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), "Anywhere"), 0);
}

TEST_F(FilingTest, ACutMidFilingReturnsTheErrorReleasesTheLockAndTheNextPassAgrees) {
  startWithProxy();
  admin->create("Cut");
  conversation("k");
  startSync(shortTimers());
  // The server makes the copy, but its answer never arrives.
  proxy->onClient("UID COPY", true, 200ms);
  auto filed = file("k", "Cut", false);
  ASSERT_FALSE(filed);
  EXPECT_FALSE(filed.error().is(kProblem)) << filed.error().text();
  EXPECT_TRUE(proxy->fired());
  EXPECT_TRUE(lockFree());
  syncNow();
  EXPECT_EQ(stored("Cut"), onServer("Cut"));
  EXPECT_EQ(stored("INBOX"), onServer("INBOX"));
  EXPECT_EQ(onServer("INBOX").size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
}

}  // namespace
