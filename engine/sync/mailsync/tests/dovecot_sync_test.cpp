// The sync job against a real Dovecot: first synchronisation with roles, new mail and its
// notices, copies downloaded once, flags both ways, moves, renumbered and deleted folders, and
// changes the server refuses.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sync_fixture.hpp"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

TEST_F(SyncTest, FirstSyncFillsEveryFolderWithRolesAndAnnouncesNothing) {
  startServer();
  for (const char* f : {"Archive", "Lists", "Lists/Sub", "Sent Items", "Junk"}) admin->create(f);
  admin->append("INBOX", message("in1@x", "Inbox one"));
  admin->append("INBOX", message("both@x", "In two folders"));
  admin->append("Archive", message("both@x", "In two folders"));
  admin->append("Archive", message("arch@x", "Archived"), {"\\Seen"});
  admin->append("Lists/Sub", message("deep@x", "Deep"));
  admin->append("Junk", message("junk@x", "Spam"));
  startSync(shortTimers());

  // "Sent Items" is only named so: the server marks "Sent" \Sent, and sent mail goes there alone.
  EXPECT_EQ(column("SELECT path || '=' || COALESCE(role, '') FROM mailboxes WHERE account_id = '" +
                   std::string(kAccount) + "' AND path IS NOT NULL ORDER BY path"),
            (std::vector<std::string>{"Archive=archive", "INBOX=inbox", "Junk=spam", "Lists=", "Lists/Sub=", "Sent=sent",
                                      "Sent Items=", "Trash=trash"}));
  EXPECT_EQ(column("SELECT name FROM mailboxes WHERE id = '" + box("INBOX") + "'"), std::vector<std::string>{"Inbox"});
  EXPECT_EQ(column("SELECT parent_id FROM mailboxes WHERE id = '" + box("Lists/Sub") + "'"),
            std::vector<std::string>{box("Lists")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations l WHERE l.message_id = '" + box("both@x") + "'"), 2);
  EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + threadOf("arch@x") + "'"), 0);
  EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + threadOf("in1@x") + "'"), 1);
  EXPECT_TRUE(notices.subjects().empty());
  auto p = syncer->Progress(kAccount);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, "done");
  EXPECT_EQ(p->error, "");
}

// Gmail lists its Starred and Important views beside the folders; their messages are the same
// mail as in the real folders, so they are never kept as folders or downloaded from there.
TEST_F(SyncTest, GmailsStarredAndImportantViewsAreNeverSyncedAsFolders) {
  imap::testing::DovecotOptions options;
  options.gmailViews = true;
  startServer(options);
  auto listed = admin->client().list();
  ASSERT_TRUE(listed);
  std::vector<std::string> views;
  for (const auto& entry : *listed)
    for (const auto& a : entry.attributes)
      if (a == "\\Flagged" || a == "\\Important") views.push_back(entry.name + " " + a);
  std::sort(views.begin(), views.end());
  ASSERT_EQ(views, (std::vector<std::string>{"[Gmail]/Important \\Important", "[Gmail]/Starred \\Flagged"}))
      << "the server must list the views as Gmail does";
  admin->append("INBOX", message("star@x", "Starred"), {"\\Flagged"});
  admin->append("[Gmail]/Starred", message("star@x", "Starred"), {"\\Flagged"});
  admin->append("[Gmail]/Important", message("star@x", "Starred"), {"\\Flagged"});
  admin->append("[Gmail]/Important", message("only@x", "Only in a view"));
  startSync(shortTimers());
  syncNow();

  EXPECT_EQ(column("SELECT path FROM mailboxes WHERE account_id = '" + std::string(kAccount) +
                   "' AND path IS NOT NULL ORDER BY path"),
            (std::vector<std::string>{"INBOX", "Sent", "Trash"}));
  EXPECT_EQ(column("SELECT mailbox_id FROM message_locations"), std::vector<std::string>{box("INBOX")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + threadOf("star@x") + "'"), 1);
}

TEST_F(SyncTest, NewInboxMailIsAnnouncedOnlyWhenUnseenAndFromSomeoneElse) {
  startServer();
  admin->append("INBOX", message("old@x", "Old"));
  startSync(shortTimers());
  admin->append("INBOX", message("new@x", "Fresh news"));
  admin->append("INBOX", message("read@x", "Read elsewhere"), {"\\Seen"});
  admin->append("INBOX", message("mine@x", "From me", fmt::format("Alice <{}>", "ALICE@example.com")));
  syncNow();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(notices.subjects(), std::vector<std::string>{"Fresh news"});
  std::lock_guard lock(notices.mu);
  ASSERT_EQ(notices.all.size(), 1u);
  EXPECT_EQ(notices.all[0].accountId, kAccount);
  EXPECT_EQ(notices.all[0].from, "Bob");
  EXPECT_EQ(notices.all[0].threadId, threadOf("new@x"));
  EXPECT_EQ(notices.all[0].snippet, "Hello there.");
}

// A display name that shows nothing (only direction controls or blanks) must not leave the notice
// without a sender: the address stands in for it.
TEST_F(SyncTest, ANoticeWhoseSenderNameShowsNothingNamesTheAddress) {
  startServer();
  startSync(shortTimers());
  admin->append("INBOX", message("marks@x", "Marks", "=?UTF-8?Q?=E2=80=AE=E2=80=8F=E2=81=A6?= <eve@example.com>"));
  admin->append("INBOX", message("blanks@x", "Blanks", "=?UTF-8?Q?_=C2=A0_?= <blank@example.com>"));
  admin->append("INBOX", message("named@x", "Named", "=?UTF-8?Q?=E2=80=8FCarol?= <carol@example.com>"));
  syncNow();
  std::lock_guard lock(notices.mu);
  std::map<std::string, std::string> fromBySubject;
  for (const auto& n : notices.all) fromBySubject[n.subject] = n.from;
  EXPECT_EQ(fromBySubject, (std::map<std::string, std::string>{
                               {"Marks", "eve@example.com"}, {"Blanks", "blank@example.com"}, {"Named", "\u200fCarol"}}));
}

TEST_F(SyncTest, NoticesCarryASignInLinkOrElseASuggestion) {
  startServer();
  startSync(shortTimers());
  std::string html =
      "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Please review this.</p><a href=\"https://login.example.com/magic?t=abc\">Sign in</a>\r\n";
  std::string signIn = message("signin@x", "Your sign-in link", "Service <no-reply@example.com>", "", "");
  signIn = signIn.substr(0, signIn.find("MIME-Version")) + html;
  admin->append("INBOX", signIn);
  admin->append("INBOX", message("task@x", "Budget", "Bob <bob@example.com>", "", "Please review this.\r\n"));
  syncNow();
  std::lock_guard lock(notices.mu);
  ASSERT_EQ(notices.all.size(), 2u);
  for (const auto& n : notices.all) {
    if (n.subject == "Your sign-in link") {
      ASSERT_TRUE(n.authLink);
      EXPECT_EQ(n.authLink->url, "https://login.example.com/magic?t=abc");
      EXPECT_FALSE(n.contextAction);
    } else {
      EXPECT_FALSE(n.authLink);
      ASSERT_TRUE(n.contextAction);
      EXPECT_EQ(n.contextAction->kind, "task");
    }
  }
}

TEST_F(SyncTest, MailFiledElsewhereIsAnnouncedWhenItReachesTheInboxWithinTwoPasses) {
  startServer();
  admin->create("Filtered");
  startSync(shortTimers());
  admin->append("Filtered", message("soon@x", "Moved soon"));
  admin->append("Filtered", message("late@x", "Moved late"));
  syncer->Wake(kAccount);
  waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 2; }, "the filtered mail");
  EXPECT_TRUE(notices.subjects().empty());  // remembered, not announced
  // The job idles on the INBOX: the copy arriving there wakes the very next pass.
  admin->append("INBOX", message("soon@x", "Moved soon"));
  // Notices go out when the pass ends.
  waitFor([&] { return !notices.subjects().empty(); }, "the notice of the copy in the INBOX");
  EXPECT_EQ(notices.subjects(), std::vector<std::string>{"Moved soon"});
  // Two more passes that bring new mail: too late to announce.
  for (const char* other : {"Other 1", "Other 2"}) {
    admin->append("INBOX", message(fmt::format("{}@x", other[6]), other));
    syncNow();
  }
  admin->append("INBOX", message("late@x", "Moved late"));
  waitFor([&] { return count("SELECT COUNT(*) FROM message_locations") == 6; }, "the late copy");
  syncNow();
  EXPECT_EQ(notices.subjects(), (std::vector<std::string>{"Moved soon", "Other 1", "Other 2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
}

// A message announced once is not announced again when another copy of it reaches the INBOX:
// neither one first delivered there nor one announced as it came over from another folder.
TEST_F(SyncTest, ASecondCopyOfAnAnnouncedMessageRaisesNoSecondNotice) {
  startServer();
  admin->create("Filtered");
  startSync(shortTimers());
  admin->append("INBOX", message("direct@x", "Delivered"));
  admin->append("Filtered", message("filed@x", "Filed first"));
  syncNow();
  admin->append("INBOX", message("filed@x", "Filed first"));
  syncNow();
  ASSERT_EQ(notices.subjects(), (std::vector<std::string>{"Delivered", "Filed first"}));
  admin->append("INBOX", message("direct@x", "Delivered"));
  admin->append("INBOX", message("filed@x", "Filed first"));
  syncNow();
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(notices.subjects(), (std::vector<std::string>{"Delivered", "Filed first"}));
}

// On a busy account another client's reading and starring brings pass after pass that finds no
// new mail; a list's copy stored first must still have its message announced when the message
// itself reaches the INBOX a few such passes later.
TEST_F(SyncTest, MailFiledElsewhereIsAnnouncedAfterPassesThatOnlyReadFlags) {
  startServer();
  admin->create("Lists");
  auto seed = admin->append("INBOX", message("seed@x", "Seed"));
  startSync(shortTimers());
  admin->append("Lists", message("plan@x", "Release plan"));
  syncer->Wake(kAccount);
  waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 2; }, "the list's copy");
  for (const char* action : {"+FLAGS", "-FLAGS", "+FLAGS"}) {
    admin->store("INBOX", seed, action, "\\Flagged");
    syncNow();
  }
  admin->append("INBOX", message("plan@x", "Release plan"));
  waitFor([&] { return count("SELECT COUNT(*) FROM message_locations") == 3; }, "the copy in the INBOX");
  syncNow();
  EXPECT_EQ(notices.subjects(), std::vector<std::string>{"Release plan"});
}

// Remembered notices age with the passes that brought new mail, whatever the passes that only
// read flags in between: on a busy account those come every few seconds all session long. A
// message reaching the INBOX two passes with new mail after its list's copy, and many passes
// later, is not announced: what the job remembers does not grow for the whole session.
TEST_F(SyncTest, MailFiledElsewhereIsNotAnnouncedAfterTwoPassesWithMailOnABusyAccount) {
  startServer();
  admin->create("Lists");
  auto seed = admin->append("INBOX", message("seed@x", "Seed"));
  startSync(shortTimers());
  // Another client stars and unstars the seed message: passes that find no new mail.
  auto readFlagsOnly = [&] {
    for (const char* action : {"+FLAGS", "-FLAGS", "+FLAGS", "-FLAGS"}) {
      admin->store("INBOX", seed, action, "\\Flagged");
      syncNow();
    }
  };
  readFlagsOnly();
  admin->append("Lists", message("plan@x", "Release plan"));
  syncer->Wake(kAccount);
  waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 2; }, "the list's copy");
  readFlagsOnly();
  for (const char* other : {"Other 1", "Other 2"}) {
    admin->append("INBOX", message(fmt::format("{}@x", other[6]), other));
    syncNow();
    readFlagsOnly();
  }
  admin->append("INBOX", message("plan@x", "Release plan"));
  waitFor([&] { return count("SELECT COUNT(*) FROM message_locations") == 5; }, "the copy in the INBOX");
  syncNow();
  EXPECT_EQ(notices.subjects(), (std::vector<std::string>{"Other 1", "Other 2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(SyncTest, ManyNewMessagesArriveInChunksEachFollowedByAChangeNotice) {
  startServer();
  for (int i = 0; i < 450; ++i) admin->append("INBOX", message(fmt::format("bulk{}@x", i), fmt::format("Bulk {}", i)));
  int before = changes;
  startSync(shortTimers());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 450);
  EXPECT_GE(changes - before, 3);
  auto p = syncer->Progress(kAccount);
  EXPECT_EQ(p->total, 450);
  EXPECT_EQ(p->done, 450);
}

// Batches fetched while an earlier one is still being stored are stored together; every message
// of every batch still gets its notice, naming the conversation it was stored in.
TEST_F(SyncTest, EveryNewMessageOfAChunkOfManyBatchesIsAnnouncedWithItsConversation) {
  startServer();
  admin->append("INBOX", message("root@x", "Root"));
  startSync(shortTimers());
  std::vector<std::string> expected;
  for (int i = 0; i < 170; ++i) {
    // Every third message answers the one before it, so conversations span batches.
    std::string refs = i % 3 == 0 ? "" : fmt::format("In-Reply-To: <many{}@x>\r\n", i - 1);
    admin->append("INBOX", message(fmt::format("many{}@x", i), fmt::format("Many {}", i), "Bob <bob@example.com>", refs));
    expected.push_back(fmt::format("Many {}", i));
  }
  syncNow();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 171);
  std::lock_guard lock(notices.mu);
  std::vector<std::string> subjects;
  for (const auto& n : notices.all) {
    subjects.push_back(n.subject);
    int i = std::stoi(n.subject.substr(5));
    EXPECT_EQ(n.threadId, threadOf(fmt::format("many{}@x", i - i % 3))) << n.subject;
  }
  std::sort(subjects.begin(), subjects.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(subjects, expected);
}

// A first sync of much mail grows the write-ahead log to megabytes; once the pass is over the
// log is back under a megabyte, and everything it held is in the database: counted, listed and
// found by a search.
TEST_F(SyncTest, AFirstSyncOfMuchMailLeavesTheLogSmallAndLosesNothing) {
  startServer();
  std::string line = "quarterly ledger figures for the harbour office and its three warehouses\r\n";
  std::string body;
  while (body.size() < 300 * 1024) body += line;
  for (int i = 0; i < 24; ++i)
    admin->append("INBOX", message(fmt::format("big{}@x", i), fmt::format("Ledger {}", i), "Bob <bob@example.com>", "",
                                   body + fmt::format("closing word lastword{}\r\n", i)));
  startSync(shortTimers());
  auto log = dir.path / "data" / "velmora.db-wal";
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_LE(std::filesystem::file_size(log), std::uintmax_t{1} << 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 24);
  auto found = dir.store->Threads("all", "inbox", "lastword23");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().subject, "Ledger 23");
}

TEST_F(SyncTest, IdleNoticesNewMailWithoutAWake) {
  startServer();
  startSync(shortTimers());
  auto passes = syncer->cycles();
  admin->append("INBOX", message("pushed@x", "Pushed"));
  waitFor([&] { return !notices.subjects().empty(); }, "the IDLE wake-up");
  // The notice goes out as the pass ends; the pass is counted a moment later.
  waitFor([&] { return syncer->cycles() > passes; }, "the pass the IDLE wake-up started");
  EXPECT_EQ(notices.subjects(), std::vector<std::string>{"Pushed"});
}

TEST_F(SyncTest, WithoutIdleTheServerIsPolled) {
  startServer(kWithoutIdle);
  auto config = shortTimers();
  config.timeouts.poll = 300ms;
  startSync(config);
  admin->append("INBOX", message("polled@x", "Polled"));
  waitFor([&] { return count("SELECT COUNT(*) FROM messages") == 1; }, "a poll");
}

class FlagSync : public SyncTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FlagSync, FlagsTravelBothWays) {
  startServer(GetParam());
  std::uint32_t uid = admin->append("INBOX", message("f@x", "Flags"));
  startSync(shortTimers());
  std::string thread = threadOf("f@x");
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + thread + "'"), 1);

  // Server to store.
  admin->store("INBOX", uid, "+FLAGS", "\\Seen");
  admin->store("INBOX", uid, "+FLAGS", "\\Flagged");
  syncNow();
  EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + thread + "'"), 0);
  EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + thread + "'"), 1);

  // Store to server.
  ASSERT_TRUE(dir.store->SetFlags(thread, true, false));
  syncNow();
  auto flags = admin->flags("INBOX")[uid];
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Seen"), 0);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Flagged"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
  EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + thread + "'"), 1);
  EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + thread + "'"), 0);
}

// Another client changes flags while the job waits for mail. Without CONDSTORE such a change
// leaves the INBOX's status as it was (a star moves no count; one message read and another
// unread keep the unseen count), yet each arrives with the next pass.
TEST_P(FlagSync, FlagsChangedElsewhereArriveWithTheNextPass) {
  startServer(GetParam());
  std::uint32_t first = admin->append("INBOX", message("one@x", "One"));
  std::uint32_t second = admin->append("INBOX", message("two@x", "Two"), {"\\Seen"});
  startSync(shortTimers());
  struct Step {
    std::vector<std::tuple<std::uint32_t, const char*, const char*>> stores;  // uid, action, flag
    bool oneUnread, oneStarred, twoUnread;
  };
  const Step steps[] = {
      {{{first, "+FLAGS", "\\Flagged"}}, true, true, false},
      {{{first, "-FLAGS", "\\Flagged"}}, true, false, false},
      {{{first, "+FLAGS", "\\Seen"}, {second, "-FLAGS", "\\Seen"}}, false, false, true},
      {{{first, "+FLAGS", "\\Flagged"}, {first, "-FLAGS", "\\Seen"}, {second, "+FLAGS", "\\Seen"}}, true, true,
       false},
  };
  std::string one = threadOf("one@x"), two = threadOf("two@x");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(fmt::format("step {}", i + 1));
    for (const auto& [uid, action, flag] : steps[i].stores) admin->store("INBOX", uid, action, flag);
    syncNow();
    EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + one + "'"), steps[i].oneUnread);
    EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + one + "'"), steps[i].oneStarred);
    EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + two + "'"), steps[i].twoUnread);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FlagSync, ::testing::Values("", kWithoutCondstore),
                         [](const auto& info) { return std::string(*info.param ? "WithoutCondstore" : "Dovecot"); });

class MoveSync : public SyncTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MoveSync, ArchivingMovesOnlyTheThreadsMail) {
  startServer(GetParam());
  admin->create("Archive");
  admin->append("INBOX", message("keep@x", "Keep"));
  admin->append("INBOX", message("go@x", "Archive me"));
  std::uint32_t marked = admin->append("INBOX", message("marked@x", "Marked deleted elsewhere"), {"\\Deleted"});
  startSync(shortTimers());
  std::string thread = threadOf("go@x");
  ASSERT_TRUE(dir.store->Move(thread, "archive"));
  syncNow();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
  EXPECT_EQ(admin->uids("Archive").size(), 1u);
  auto inbox = admin->uids("INBOX");
  EXPECT_EQ(inbox.size(), 2u);
  EXPECT_NE(std::find(inbox.begin(), inbox.end(), marked), inbox.end()) << "other deleted mail was expunged";
  EXPECT_EQ(column("SELECT mailbox_id FROM message_locations WHERE message_id = '" + box("go@x") + "'"),
            std::vector<std::string>{box("Archive")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, MoveSync, ::testing::Values("", kWithoutMove),
                         [](const auto& info) { return std::string(*info.param ? "CopyAndExpunge" : "Move"); });

// Two moves of each thread queued before the push: wherever the first would take the mail, the
// threads end where the second put them, on the server and in the store, and stay there.
TEST_F(SyncTest, TheNewestQueuedMoveOfAThreadWins) {
  startServer();
  admin->create("Archive");
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(fmt::format("twice{}@x", i));
    admin->append("INBOX", message(ids.back(), fmt::format("Moved twice {}", i)));
  }
  startSync(shortTimers());
  struct Case {
    const char* first;
    const char* second;
    const char* folder;
  };
  for (const Case& c : {Case{"inbox", "archive", "Archive"}, Case{"archive", "inbox", "INBOX"}}) {
    SCOPED_TRACE(fmt::format("{} then {}", c.first, c.second));
    {
      // Both moves are queued before any push looks at the queue.
      std::lock_guard noPush(syncer->mailWrite(kAccount));
      for (const auto& id : ids) {
        ASSERT_TRUE(dir.store->Move(threadOf(id), c.first));
        ASSERT_TRUE(dir.store->Move(threadOf(id), c.second));
      }
    }
    syncNow();
    syncNow();
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
    EXPECT_EQ(admin->uids(c.folder).size(), ids.size());
    EXPECT_EQ(admin->uids(std::string(c.folder) == "INBOX" ? "Archive" : "INBOX").size(), 0u);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM message_locations WHERE mailbox_id = '{}'", box(c.folder))),
              static_cast<std::int64_t>(ids.size()));
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM thread_mailboxes WHERE mailbox_id = '{}'", box(c.folder))),
              static_cast<std::int64_t>(ids.size()));
  }
}

// The message was moved on the server by another client before the push saw it, and the store
// still has its old place (the case when a kill ends the engine between a server move and the
// store's record of it). The star must reach the message where it is now.
TEST_F(SyncTest, AFlagChangeFollowsMailMovedAwayBeforeThePush) {
  startServer();
  admin->create("Archive");
  for (bool movedLocallyToo : {false, true}) {
    SCOPED_TRACE(movedLocallyToo ? "with the move queued as well" : "moved by another client");
    std::string id = movedLocallyToo ? "both@x" : "elsewhere@x";
    std::uint32_t uid = admin->append("INBOX", message(id, "Moved under us"));
    if (!syncer) {
      startSync(shortTimers());
    } else {
      syncNow();
    }
    std::string thread = threadOf(id);
    ASSERT_FALSE(thread.empty());
    syncer->Stop(kAccount);
    admin->move("INBOX", uid, "Archive");
    if (movedLocallyToo) {
      ASSERT_TRUE(dir.store->Move(thread, "archive"));
    }
    ASSERT_TRUE(dir.store->SetFlags(thread, false, true));
    syncer->Start(kAccount);
    syncNow();
    syncNow();
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
    bool flagged = false;
    for (const auto& [archived, flags] : admin->flags("Archive"))
      if (std::count(flags.begin(), flags.end(), "\\Flagged") && std::count(flags.begin(), flags.end(), "\\Seen"))
        flagged = true;
    EXPECT_TRUE(flagged) << "the star and the read mark did not reach the moved message";
    EXPECT_EQ(count("SELECT starred FROM threads WHERE id = '" + thread + "'"), 1);
    EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + thread + "'"), 0);
    admin->expunge("Archive", admin->uids("Archive").front());
  }
}

// A read mark pushed while another client had moved its message between two folders that the
// job does not watch finds nothing to mark: it is held back for the folder pass, which finds
// the message in its new folder, and pushed right after that pass. The route's wake is the only
// one: the job otherwise idles for five minutes, so a change left for the next wake stays queued.
TEST_F(SyncTest, AChangeHeldBackForAPassIsPushedRightAfterIt) {
  startServer();
  admin->create("Archive");
  admin->create("Old");
  std::uint32_t uid = admin->append("Archive", message("held@x", "Held back"));
  auto config = shortTimers();
  config.timeouts.idle = 300s;
  startSync(config);
  std::string thread = threadOf("held@x");
  ASSERT_FALSE(thread.empty());
  admin->move("Archive", uid, "Old");

  ASSERT_TRUE(dir.store->SetFlags(thread, false, std::nullopt));
  syncer->Wake(kAccount);
  waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0; }, "the held-back change to be pushed");
  auto old = admin->flags("Old");
  ASSERT_EQ(old.size(), 1u);
  const auto& flags = old.begin()->second;
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "\\Seen"), 1) << "the read mark did not reach the moved message";
  EXPECT_EQ(count("SELECT unread FROM threads WHERE id = '" + thread + "'"), 0);
}

// A queue of read marks, stars and moves over two folders, pushed in groups: afterwards the
// server holds exactly what the queue asked for, and the store agrees with it.
TEST_F(SyncTest, AMixedQueuePushedInGroupsEndsAsTheQueueSaid) {
  startServer();
  admin->create("Archive");
  admin->create("Lists");
  for (int i = 0; i < 6; ++i) admin->append("INBOX", message(fmt::format("in{}@x", i), fmt::format("Inbox {}", i)));
  for (int i = 0; i < 3; ++i) admin->append("Lists", message(fmt::format("li{}@x", i), fmt::format("List {}", i)));
  startSync(shortTimers());
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    for (const char* id : {"in0@x", "in1@x", "li0@x", "li1@x"}) ASSERT_TRUE(dir.store->SetFlags(threadOf(id), false, std::nullopt));
    for (const char* id : {"in1@x", "in2@x", "li2@x"}) ASSERT_TRUE(dir.store->SetFlags(threadOf(id), std::nullopt, true));
    for (const char* id : {"in0@x", "in3@x", "in4@x"}) ASSERT_TRUE(dir.store->Move(threadOf(id), "archive"));
    ASSERT_TRUE(dir.store->SetFlags(threadOf("in2@x"), std::nullopt, false));  // starred, then not
    ASSERT_TRUE(dir.store->SetFlags(threadOf("in3@x"), false, std::nullopt));  // read where it moved
  }
  syncNow();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);

  // Subject -> the flags the server holds, per folder.
  auto serverState = [&](const std::string& folder) {
    std::map<std::string, std::string> out;
    admin->select(folder);
    auto fetched = admin->client().uidFetch("1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
    EXPECT_TRUE(fetched);
    for (const auto& m : *fetched) {
      std::string subject = m.sections.empty() ? "" : m.sections.front().bytes;
      subject = subject.substr(9, subject.find('\r') - 9);
      auto flags = m.flags.value_or(std::vector<std::string>{});
      bool seen = std::count(flags.begin(), flags.end(), "\\Seen") > 0;
      bool flagged = std::count(flags.begin(), flags.end(), "\\Flagged") > 0;
      out[subject] = std::string(seen ? "seen" : "unseen") + (flagged ? " flagged" : "");
    }
    return out;
  };
  EXPECT_EQ(serverState("INBOX"), (std::map<std::string, std::string>{
                                      {"Inbox 1", "seen flagged"}, {"Inbox 2", "unseen"}, {"Inbox 5", "unseen"}}));
  EXPECT_EQ(serverState("Archive"), (std::map<std::string, std::string>{
                                        {"Inbox 0", "seen"}, {"Inbox 3", "seen"}, {"Inbox 4", "unseen"}}));
  EXPECT_EQ(serverState("Lists"), (std::map<std::string, std::string>{
                                      {"List 0", "seen"}, {"List 1", "seen"}, {"List 2", "unseen flagged"}}));
  EXPECT_EQ(column("SELECT m.subject || ' ' || l.mailbox_id || ' ' || l.seen || l.flagged FROM message_locations l "
                   "JOIN messages m ON m.id = l.message_id ORDER BY m.subject"),
            (std::vector<std::string>{
                "Inbox 0 " + box("Archive") + " 10", "Inbox 1 " + box("INBOX") + " 11", "Inbox 2 " + box("INBOX") + " 00",
                "Inbox 3 " + box("Archive") + " 10", "Inbox 4 " + box("Archive") + " 00", "Inbox 5 " + box("INBOX") + " 00",
                "List 0 " + box("Lists") + " 10", "List 1 " + box("Lists") + " 10", "List 2 " + box("Lists") + " 01"}));
}

// Without MOVE and UIDPLUS a move could only end by expunging other deleted mail too, and no retry
// changes that: each move is given up at its first attempt, alone or sent with others, the
// conversations show where the server keeps them, and the account tells the user why until the
// user makes another change. Only the route's own wake drives the job.
TEST_F(SyncTest, WithoutMoveOrUidplusAMoveIsGivenUpAtOnceAndTheAccountSaysWhy) {
  startServer(
      "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE LIST-EXTENDED SPECIAL-USE CHILDREN");
  admin->create("Archive");
  admin->create("Trash");
  admin->append("INBOX", message("kept@x", "Kept"), {"\\Deleted"});
  for (const char* id : {"trash1@x", "trash2@x", "archive@x"}) admin->append("INBOX", message(id, id));
  auto config = shortTimers();
  config.timeouts.idle = 300s;
  startSync(config);
  {
    std::lock_guard noPush(syncer->mailWrite(kAccount));
    ASSERT_TRUE(dir.store->Move(threadOf("trash1@x"), "trash"));
    ASSERT_TRUE(dir.store->Move(threadOf("trash2@x"), "trash"));
    ASSERT_TRUE(dir.store->Move(threadOf("archive@x"), "archive"));
  }
  syncer->Wake(kAccount);
  auto progress = [&] { return syncer->Progress(kAccount).value_or(SyncProgress{}); };
  waitFor([&] { return count("SELECT COUNT(*) FROM pending_changes") == 0 && progress().state == "error"; },
          "the moves to be given up and the account to say why");
  EXPECT_EQ(progress().error,
            "“archive@x” was not moved to the archive. "
            "This server can't move mail without risking other deleted mail, so the conversation stays where it was. "
            "Move it with your provider's webmail instead. 2 other changes were given up too.");
  EXPECT_EQ(admin->uids("INBOX").size(), 4u) << "nothing may be expunged without UIDPLUS";
  EXPECT_EQ(admin->uids("Archive").size(), 0u);
  EXPECT_EQ(admin->uids("Trash").size(), 0u);
  for (const char* id : {"trash1@x", "trash2@x", "archive@x"})
    EXPECT_EQ(column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + threadOf(id) + "'"),
              std::vector<std::string>{box("INBOX")})
        << id;

  // Passes without news from the user keep saying it; the user's next change ends it.
  syncNow();
  EXPECT_EQ(progress().state, "error");
  ASSERT_TRUE(dir.store->SetFlags(threadOf("archive@x"), false, std::nullopt));
  syncer->Wake(kAccount);
  waitFor([&] { return progress().state == "done"; }, "the account to be clear again");
  EXPECT_EQ(progress().error, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
}

TEST_F(SyncTest, ARenumberedFolderIsMatchedAgainWithoutDownloadingTwice) {
  startServer();
  admin->append("INBOX", message("a@x", "A"));
  admin->append("INBOX", message("b@x", "B"));
  startSync(shortTimers());
  auto rows = column("SELECT rowid FROM messages ORDER BY rowid");
  admin.reset();  // doveadm needs the mailbox to itself
  std::string cmd = fmt::format("doveadm -c '{}' mailbox update -u alice --uid-validity 4242 INBOX", dovecot->configFile());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  admin = std::make_unique<Admin>(dovecot->plainPort());
  syncNow();
  EXPECT_EQ(column("SELECT uid_validity FROM mailboxes WHERE id = '" + box("INBOX") + "'"),
            std::vector<std::string>{"4242"});
  EXPECT_EQ(column("SELECT rowid FROM messages ORDER BY rowid"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 2);
  EXPECT_TRUE(notices.subjects().empty());
}

TEST_F(SyncTest, DeletedFoldersGoAndLiveChildrenOfADeletedParentStay) {
  startServer("", true);
  for (const char* f : {"Tree", "Tree/Leaf", "Parent", "Parent/Child"}) admin->create(f);
  admin->append("Tree/Leaf", message("leaf@x", "Leaf"));
  admin->append("Parent", message("parent@x", "Parent"));
  admin->append("Parent/Child", message("child@x", "Child"));
  startSync(shortTimers());
  auto childRow = column("SELECT rowid FROM messages WHERE id = '" + box("child@x") + "'");
  admin->remove("Tree/Leaf");
  admin->remove("Tree");
  admin->remove("Parent");  // Parent/Child stays: Parent is left as a \Noselect container
  syncNow();
  // The container stays a node of the tree, without its mail.
  EXPECT_EQ(column("SELECT path || ' ' || selectable || ' ' || COALESCE(parent_id, '') FROM mailboxes WHERE path LIKE "
                   "'Tree%' OR path LIKE 'Parent%' ORDER BY path"),
            (std::vector<std::string>{"Parent 0 ", "Parent/Child 1 " + box("Parent")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id IN ('" + box("leaf@x") + "', '" + box("parent@x") + "')"), 0);
  EXPECT_EQ(column("SELECT rowid FROM messages WHERE id = '" + box("child@x") + "'"), childRow);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE mailbox_id = '" + box("Parent/Child") + "'"), 1);
}

// Folders made below parents that were never made themselves: the server lists the parents as
// folders that cannot hold mail, and the tree keeps them as its nodes.
TEST_F(SyncTest, ParentsThatCannotHoldMailAreNodesOfTheFolderTree) {
  startServer();
  for (const char* f : {"Lists/dev", "Projects/alpha", "Projects/beta"}) admin->create(f);
  admin->append("Lists/dev", message("dev@x", "Dev"));
  startSync(shortTimers());

  auto listed = dir.store->Mailboxes();
  ASSERT_TRUE(listed);
  std::vector<std::string> tree;
  for (const auto& m : *listed)
    if (!m.role) tree.push_back(fmt::format("{} under {} {}", m.name, m.parentId.value_or("none"), m.selectable ? "holds mail" : "holds folders"));
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<std::string>{
                      "Lists under none holds folders",
                      "Projects under none holds folders",
                      "alpha under " + box("Projects") + " holds mail",
                      "beta under " + box("Projects") + " holds mail",
                      "dev under " + box("Lists") + " holds mail",
                  }));
  EXPECT_EQ(column("SELECT mailbox_id FROM message_locations"), std::vector<std::string>{box("Lists/dev")});
  // Nothing of theirs is ever read from the server: no status is kept for them.
  EXPECT_EQ(column("SELECT path || ' ' || uid_validity || ' [' || status || ']' FROM mailboxes WHERE selectable = 0 "
                   "ORDER BY path"),
            (std::vector<std::string>{"Lists 0 []", "Projects 0 []"}));
  EXPECT_TRUE(seenErrors().empty());
  // The engine's record says which folders cannot be opened.
  auto encoded = json::encode(*listed).text;
  EXPECT_NE(encoded.find(R"("name":"Lists","role":null,"parentId":null,"unread":0,"selectable":false)"), std::string::npos)
      << encoded;
}

// A store an older engine filled kept such folders flat, without their parents: the first pass
// after the next start puts them under their parents, and their mail stays as it was.
TEST_F(SyncTest, FoldersStoredWithoutTheirParentsFindThemAtTheNextStart) {
  startServer();
  for (const char* f : {"Lists/dev", "Projects/alpha"}) admin->create(f);
  admin->append("Lists/dev", message("dev@x", "Dev"));
  startSync(shortTimers());
  syncer.reset();
  auto rows = column("SELECT rowid FROM messages ORDER BY rowid");
  ASSERT_EQ(rows.size(), 1u);
  // As the older engine left it: no parents, the folders at the top, their status read.
  for (const char* parent : {"Lists", "Projects"}) {
    ASSERT_TRUE(dir.store->DetachChildFolders(box(parent)));
    ASSERT_TRUE(dir.store->DeleteMailbox(box(parent)));
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM mailboxes WHERE path LIKE '%/%' AND parent_id IS NULL"), 2);

  restartSync(shortTimers());
  EXPECT_EQ(column("SELECT path || ' ' || selectable || ' ' || COALESCE(parent_id, '-') FROM mailboxes WHERE role "
                   "IS NULL ORDER BY path"),
            (std::vector<std::string>{"Lists 0 -", "Lists/dev 1 " + box("Lists"), "Projects 0 -",
                                      "Projects/alpha 1 " + box("Projects")}));
  EXPECT_EQ(column("SELECT rowid FROM messages ORDER BY rowid"), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE mailbox_id = '" + box("Lists/dev") + "'"), 1);
}

TEST_F(SyncTest, AChangeTheServerKeepsRefusingIsDroppedAfterFiveAttempts) {
  startServer();
  admin->create("Archive");
  admin->append("INBOX", message("stuck@x", "Stuck"));
  startSync(shortTimers());
  std::string thread = threadOf("stuck@x");
  // The archive folder disappears on the server after the move was made locally.
  ASSERT_TRUE(dir.store->Move(thread, "archive"));
  admin->remove("Archive");
  waitFor(
      [&] {
        syncer->Wake(kAccount);
        return count("SELECT COUNT(*) FROM pending_changes") == 0;
      },
      "the change to be dropped");
  EXPECT_EQ(admin->uids("INBOX").size(), 1u);
  syncNow();
  EXPECT_EQ(column("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{box("INBOX")});
}

TEST_F(SyncTest, AStartedJobIsOnlyWokenAndAFailingLoginBacksOff) {
  startServer();
  startSync(shortTimers());
  syncer->Start(kAccount);
  syncer->Start(kAccount);
  EXPECT_EQ(SyncerProbe::tasks(*syncer), 1u);

  ASSERT_TRUE(keychain->write(kKeychainService, kAccount, "wrong"));
  syncer->Stop(kAccount);
  syncer->Start(kAccount);
  waitFor([&] { return syncer->Progress(kAccount)->state == "error"; }, "the refused login");
  EXPECT_NE(syncer->Progress(kAccount)->error.find("didn't accept the username or password"), std::string::npos);
  ASSERT_TRUE(keychain->write(kKeychainService, kAccount, "secret"));
  syncer->Wake(kAccount);
  waitFor([&] { return syncer->Progress(kAccount)->state == "done"; }, "the retry after the wake");
}

}  // namespace
