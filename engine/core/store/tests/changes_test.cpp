// Local changes and the queue that carries them to the server.
#include "core/store/tests/mail_store_fixture.hpp"
#include "core/mime/case_fold.hpp"

namespace velmora::mailtest {
namespace {

// The two fields of a queued change the tests compare. IDs are left out so that expectations don't
// depend on the numbers the queue hands out.
struct QueueRow {
  std::string kind, value;
  bool operator==(const QueueRow&) const = default;
};

class ChangesTest : public MailStoreTest {
 protected:
  // Keeps the order PendingChanges returns, and vectors compare element by element, so an
  // expectation on the result also fixes the order of the queue. Only kAcc is asked, so a thread
  // of another account gives an empty list here.
  std::vector<QueueRow> queue(const std::string& thread) {
    std::vector<QueueRow> out;
    auto pending = store->PendingChanges(kAcc);
    EXPECT_TRUE(pending);
    for (const auto& c : *pending)
      if (c.ThreadID == thread) out.push_back({c.Kind, c.Value});
    return out;
  }
  // Gives the first queued change of the thread with all its fields, for tests that need its ID to
  // finish, fail or drop it. Use it where one change is queued; it doesn't check for a second.
  // With none queued it records a failure and returns a default Change.
  Change only(const std::string& thread) {
    auto pending = store->PendingChanges(kAcc);
    EXPECT_TRUE(pending);
    for (const auto& c : *pending)
      if (c.ThreadID == thread) return c;
    ADD_FAILURE() << "no change queued";
    return {};
  }
};

// An empty optional means that flag isn't given to SetFlags at all, which differs from giving it
// as false.
struct ActionCase {
  const char* name;
  std::optional<bool> unread, starred;
  // Expected queue in order. The queue stores "seen", the opposite of "unread", so unread = false
  // is expected as seen "1".
  std::vector<QueueRow> rows;
};

class FlagActions : public ChangesTest, public ::testing::WithParamInterface<ActionCase> {};

// The message starts seen and unstarred, so MarkRead and Unstar ask for what already holds. They
// must queue their row all the same: a row follows from a flag being given, not from its value
// changing.
TEST_P(FlagActions, QueueOneRowPerGivenFlag) {
  const auto& c = GetParam();
  auto t = add(incoming({.id = "f@1"}, kAcc, box(kAcc, "INBOX"), 1, true, false));
  ASSERT_TRUE(store->SetFlags(t.threadId, c.unread, c.starred));
  EXPECT_EQ(queue(t.threadId), c.rows);
  if (c.unread) {
    EXPECT_EQ(flag(t.threadId, "unread"), *c.unread);
  }
  if (c.starred) {
    EXPECT_EQ(flag(t.threadId, "starred"), *c.starred);
  }
  // The location row holds the flags as the server has them. SetFlags must leave it alone, because
  // the thread's state is restored from it when a queued change is dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations WHERE seen = 1 AND flagged = 0"), 1);  // untouched
}

// "Both" fixes the order within one call, seen before flagged. "Neither" is a successful call that
// queues nothing.
INSTANTIATE_TEST_SUITE_P(
    Actions, FlagActions,
    ::testing::Values(ActionCase{"MarkRead", false, std::nullopt, {{"seen", "1"}}},
                      ActionCase{"MarkUnread", true, std::nullopt, {{"seen", "0"}}},
                      ActionCase{"Star", std::nullopt, true, {{"flagged", "1"}}},
                      ActionCase{"Unstar", std::nullopt, false, {{"flagged", "0"}}},
                      ActionCase{"Both", true, true, {{"seen", "0"}, {"flagged", "1"}}},
                      ActionCase{"Neither", std::nullopt, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The thread's locations stay INBOX and Sent throughout, since nothing here carries a move to the
// server. Each Move changes only the local listing and the queue.
TEST_F(ChangesTest, MovesQueueTheirDestinationAndRelist) {
  auto t = add(incoming({.id = "m@1"}, kAcc, box(kAcc, "INBOX"), 1, true));
  // The reference to m@1 joins this reply to the same thread, which gives the thread a second
  // listing, in Sent.
  add(incoming({.id = "m@2", .refs = {"m@1"}, .minute = 2, .from = kMe}, kAcc, box(kAcc, "Sent"), 2, true));
  ASSERT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX"), box(kAcc, "Sent")}));

  ASSERT_TRUE(store->Move(t.threadId, "archive"));
  // Archiving replaces the INBOX listing but leaves Sent, while the move to trash below takes the
  // thread out of Sent too. Moving back to the inbox then lists INBOX alone: the Sent listing
  // doesn't return while the move is queued.
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "Archive"), box(kAcc, "Sent")}));
  ASSERT_TRUE(store->Move(t.threadId, "trash"));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "Trash")}));
  ASSERT_TRUE(store->Move(t.threadId, "inbox"));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX")}));
  // Each move replaces the one queued before it: only where the user put the thread last goes to
  // the server, so an older move can never be carried out after a newer one.
  ASSERT_TRUE(store->SetFlags(t.threadId, false, std::nullopt));
  EXPECT_EQ(queue(t.threadId), (std::vector<QueueRow>{{"move", "inbox"}, {"seen", "1"}}));
  ASSERT_TRUE(store->Move(t.threadId, "archive"));
  // The new move goes to the end of the queue and doesn't take over the old one's place: {move
  // inbox, seen 1} becomes {seen 1, move archive}.
  EXPECT_EQ(queue(t.threadId), (std::vector<QueueRow>{{"seen", "1"}, {"move", "archive"}}));

  // Two finished pushes later the thread shows what the server holds again.
  for (int i = 0; i < 2; ++i) {
    // Read again each time round, since finishing a change removes its row. The first pass
    // finishes seen, the second the move.
    auto pending = store->PendingChanges(kAcc);
    ASSERT_TRUE(pending);
    ASSERT_FALSE(pending->empty());
    ASSERT_TRUE(store->FinishChange(pending->front().ID));
  }
  EXPECT_TRUE(queue(t.threadId).empty());
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX"), box(kAcc, "Sent")}));
}

// Each move takes the thread out of every place another move puts it, so whatever it was listed
// in, it is listed where the newest move put it and nowhere else.
TEST_F(ChangesTest, AMovedThreadIsListedOnlyWhereTheMovePutIt) {
  // The first folder is where the message arrives; the rest become further locations of that same
  // message.
  struct Start {
    const char* name;
    std::vector<const char*> folders;
  };
  // Five starts times three moves make 15 threads. They include moves to a folder the thread is
  // already in, which must still clear its other listings.
  const Start starts[] = {{"inbox", {"INBOX"}},
                          {"archive", {"Archive"}},
                          {"trash", {"Trash"}},
                          {"inbox and archive", {"INBOX", "Archive"}},
                          {"inbox, archive and trash", {"INBOX", "Archive", "Trash"}}};
  const std::pair<const char*, const char*> moves[] = {{"inbox", "INBOX"}, {"archive", "Archive"}, {"trash", "Trash"}};
  std::uint32_t uid = 0;
  for (const auto& start : starts)
    for (const auto& [destination, folder] : moves) {
      SCOPED_TRACE(fmt::format("from {} to {}", start.name, destination));
      // A new message id each round keeps the rounds in separate threads, so no listing carries
      // over from an earlier one.
      auto id = fmt::format("relist{}@1", ++uid);
      auto t = add(incoming({.id = id}, kAcc, box(kAcc, start.folders.front()), uid, true));
      // Added copies need UIDs that no other message in the mailbox has. First copies use 1 to 15;
      // added ones begin at 100 + 10 * 10 + 1 = 201, in the tenth round, and end at 100 + 15 * 10
      // + 2 = 252.
      for (std::size_t i = 1; i < start.folders.size(); ++i)
        ASSERT_TRUE(store->AddLocation(kAcc, box(kAcc, start.folders[i]), 100 + uid * 10 + i, id, true, false));
      ASSERT_TRUE(store->Move(t.threadId, destination));
      EXPECT_EQ(listings(t.threadId), std::set<std::string>{box(kAcc, folder)});
    }
}

// A move recorded before it is sent stays unconfirmed until the server answers it; a folder pass
// forgets only the records that were there when it began, of its own account.
TEST_F(ChangesTest, UnconfirmedMovesLastUntilAnsweredOrAPassThatBeganAfterThem) {
  // Returns a set of threads, so a thread with two unconfirmed records appears once.
  auto threads = [&](const char* account) {
    auto t = store->UnconfirmedMoveThreads(account);
    EXPECT_TRUE(t);
    return t ? *t : std::set<std::string>{};
  };
  auto sent = store->RecordUnconfirmedMoves(kAcc, {"t1", "t2"});
  ASSERT_TRUE(sent);
  ASSERT_TRUE(store->RecordUnconfirmedMoves(kAcc, {"t3"}));
  ASSERT_TRUE(store->RecordUnconfirmedMoves(kDemo, {"d1"}));
  // Confirming goes by record, not by thread. The first returned record belongs to t1, the first
  // thread given, so t2 from the same call stays unconfirmed.
  ASSERT_TRUE(store->ConfirmMoves({sent->front()}));
  EXPECT_EQ(threads(kAcc), (std::set<std::string>{"t2", "t3"}));

  // Taken before the next record is made, as a folder pass would at its start. It marks the
  // boundary: the records of t2 and t3 exist by now, the second one of t2 doesn't.
  auto passBegins = store->NewestUnconfirmedMove(kAcc);
  ASSERT_TRUE(passBegins);
  ASSERT_TRUE(store->RecordUnconfirmedMoves(kAcc, {"t2"}));  // sent again while the pass runs
  // Drops t3 and the first record of t2. The thread t2 is still reported, because its second
  // record is newer than the boundary.
  ASSERT_TRUE(store->ForgetUnconfirmedMoves(kAcc, *passBegins));
  EXPECT_EQ(threads(kAcc), (std::set<std::string>{"t2"}));
  EXPECT_EQ(threads(kDemo), (std::set<std::string>{"d1"}));
}

// Each refusal has its own error: an unknown destination or a missing mailbox is an invalid
// request, an unknown thread is not found. None of them may leave a row in the queue.
TEST_F(ChangesTest, MoveRefusals) {
  auto t = add(incoming({.id = "r@1"}));
  // The quote inside the name checks that the message escapes it, so the quoted destination stays
  // readable as one string.
  auto bad = store->Move(t.threadId, "spam\"x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kRequestInvalid));
  EXPECT_EQ(bad.error().text(), "invalid request: can't move to \"spam\\\"x\"");
  EXPECT_TRUE(store->Move("acc-imap/none", "trash").error().is(kItemNotFound));
  EXPECT_TRUE(store->SetFlags("acc-imap/none", true, std::nullopt).error().is(kItemNotFound));
  // Takes away the mailbox with the archive role of this account, so that a valid destination has
  // nowhere to go.
  exec("DELETE FROM mailboxes WHERE role = 'archive' AND account_id = 'acc-imap'");
  auto missing = store->Move(t.threadId, "archive");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid request: account acc-imap has no archive mailbox");
  EXPECT_TRUE(queue(t.threadId).empty());
}

// Flags and listings change as for any account, but no row is queued, neither for the flags nor
// for the move.
TEST_F(ChangesTest, DemoAccountsChangeOnlyLocally) {
  auto t = add(incoming({.id = "demo@1"}, kDemo, box(kDemo, "INBOX"), 1, false));
  ASSERT_TRUE(store->SetFlags(t.threadId, false, true));
  ASSERT_TRUE(store->Move(t.threadId, "archive"));
  EXPECT_FALSE(flag(t.threadId, "unread"));
  EXPECT_TRUE(flag(t.threadId, "starred"));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kDemo, "Archive")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
  // Invariants cannot expect server state for a thread changed locally with nothing queued.
  exec("DELETE FROM message_locations");
}

TEST_F(ChangesTest, ChangeAndQueueLandTogetherOrNotAtAll) {
  auto t = add(incoming({.id = "atomic@1"}, kAcc, box(kAcc, "INBOX"), 1, false));
  // Make the queue insert fail inside the same transaction as the flag update.
  exec("CREATE TRIGGER refuse_queue BEFORE INSERT ON pending_changes BEGIN SELECT RAISE(ABORT, 'queue full'); END");
  // The call reports failure and the thread is still unread, so the flag update was rolled back
  // with the refused insert. The move below is held to the same rule through its listing.
  EXPECT_FALSE(store->SetFlags(t.threadId, false, std::nullopt));
  EXPECT_TRUE(flag(t.threadId, "unread"));
  EXPECT_FALSE(store->Move(t.threadId, "archive"));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX")}));
  exec("DROP TRIGGER refuse_queue");
}

// Failures one to four return false and only raise the attempt count. The fifth returns true,
// deletes the row and shows the thread as the server has it.
TEST_F(ChangesTest, FifthFailureDropsTheChangeAndRestoresServerState) {
  auto t = add(incoming({.id = "fail@1"}, kAcc, box(kAcc, "INBOX"), 1, false));
  ASSERT_TRUE(store->SetFlags(t.threadId, false, std::nullopt));
  // Kept for the calls after the drop, when the row can no longer be looked up.
  auto id = only(t.threadId).ID;
  for (int i = 1; i <= 4; ++i) {
    auto dropped = store->FailChange(id);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(*dropped) << "failure " << i;
    EXPECT_EQ(one<std::int64_t>(fmt::format("SELECT attempts FROM pending_changes WHERE id = {}", id)), i);
    EXPECT_FALSE(flag(t.threadId, "unread"));  // the local state holds while queued
  }
  auto dropped = store->FailChange(id);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(*dropped);
  EXPECT_TRUE(queue(t.threadId).empty());
  EXPECT_TRUE(flag(t.threadId, "unread"));  // undone: the server still has it unseen
  // The row went with the fifth failure, so failing or finishing it again reports no rows instead
  // of succeeding silently.
  auto gone = store->FailChange(id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(sql::kNoRows));
  EXPECT_TRUE(store->FinishChange(id).error().is(sql::kNoRows));
}

// Unlike FailChange, DropChange doesn't wait for a number of attempts: the first call deletes the
// row and puts the listing back. A second call finds no row.
TEST_F(ChangesTest, AChangeGivenUpDropsAtOnceAndRestoresServerState) {
  auto t = add(incoming({.id = "given-up@1"}, kAcc, box(kAcc, "INBOX"), 1, false));
  ASSERT_TRUE(store->Move(t.threadId, "trash"));
  EXPECT_EQ(listings(t.threadId), std::set<std::string>{box(kAcc, "Trash")});
  auto id = only(t.threadId).ID;
  ASSERT_TRUE(store->DropChange(id));
  EXPECT_TRUE(queue(t.threadId).empty());
  EXPECT_EQ(listings(t.threadId), std::set<std::string>{box(kAcc, "INBOX")});  // where the server keeps it
  auto gone = store->DropChange(id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(sql::kNoRows));
}

// While a change is queued, flags arriving from the server are stored on the location but not
// shown on the thread. Finishing the change makes them visible.
TEST_F(ChangesTest, ServerFlagChangesWaitForTheQueue) {
  auto t = add(incoming({.id = "wait@1"}, kAcc, box(kAcc, "INBOX"), 1, false));
  ASSERT_TRUE(store->SetFlags(t.threadId, false, std::nullopt));
  // The pair is seen, then flagged: the server reports the message as unseen and starred. Even the
  // star stays hidden below, although only seen is queued.
  ASSERT_TRUE(store->SetLocationFlags(box(kAcc, "INBOX"), {{1u, {false, true}}}));
  EXPECT_FALSE(flag(t.threadId, "unread"));
  EXPECT_FALSE(flag(t.threadId, "starred"));
  // Stands for the push having set the flag on the server. It has to come before FinishChange,
  // which shows the thread from its locations: without it the thread would turn unread again.
  ASSERT_TRUE(store->MarkLocations(box(kAcc, "INBOX"), {1u}, "seen", true));
  ASSERT_TRUE(store->FinishChange(only(t.threadId).ID));
  EXPECT_FALSE(flag(t.threadId, "unread"));
  EXPECT_TRUE(flag(t.threadId, "starred"));
}

// Four threads separate the conditions: a is unread in the inbox, b is already read there, c is
// unread in another mailbox and d belongs to the demo account.
TEST_F(ChangesTest, MarkAllReadQueuesOnlyUnreadThreadsOfTheView) {
  auto a = add(incoming({.id = "v1"}, kAcc, box(kAcc, "INBOX"), 1, false));
  auto b = add(incoming({.id = "v2"}, kAcc, box(kAcc, "INBOX"), 2, true));
  auto c = add(incoming({.id = "v3"}, kAcc, box(kAcc, "Lists"), 3, false));
  auto d = add(incoming({.id = "v4"}, kDemo, box(kDemo, "INBOX"), 4, false));
  ASSERT_TRUE(store->MarkAllRead(kAcc, box(kAcc, "INBOX")));
  EXPECT_EQ(queue(a.threadId), (std::vector<QueueRow>{{"seen", "1"}}));
  EXPECT_TRUE(queue(b.threadId).empty());
  EXPECT_TRUE(queue(c.threadId).empty());
  EXPECT_FALSE(flag(a.threadId, "unread"));
  EXPECT_TRUE(flag(c.threadId, "unread"));

  // Across accounts: the demo thread is marked but never queued.
  ASSERT_TRUE(store->MarkAllRead("all", "unread"));
  EXPECT_FALSE(flag(d.threadId, "unread"));
  // The one row is still that of a from the first call. Neither the demo thread nor c, unread in
  // Lists, adds one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 1);
  ASSERT_TRUE(store->MarkAllRead("all", "inbox"));  // nothing unread left: nothing queued
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 1);

  // A mailbox of another account is refused just like one that doesn't exist, so the account and
  // the view have to belong together.
  EXPECT_TRUE(store->MarkAllRead(kAcc, box(kDemo, "INBOX")).error().is(kItemNotFound));
  EXPECT_TRUE(store->MarkAllRead(kAcc, "no such box").error().is(kItemNotFound));
  exec("DELETE FROM message_locations WHERE mailbox_id LIKE 'acc-demo/%'");
}

// Both threads are unread and starred and differ only in their mailbox, so Trash alone decides
// which one is marked.
TEST_F(ChangesTest, MarkAllReadOfTheStarredViewSkipsTrash) {
  auto a = add(incoming({.id = "s1"}, kAcc, box(kAcc, "INBOX"), 1, false, true));
  auto b = add(incoming({.id = "s2"}, kAcc, box(kAcc, "Trash"), 2, false, true));
  // The starred view of one account is named by the account id followed by ":starred".
  ASSERT_TRUE(store->MarkAllRead(kAcc, std::string(kAcc) + ":starred"));
  EXPECT_FALSE(flag(a.threadId, "unread"));
  EXPECT_TRUE(flag(b.threadId, "unread"));
  EXPECT_EQ(queue(a.threadId).size(), 1u);
}

// One change and the server copies it must reach. The list in `want` is compared in order, both
// mailboxes and UIDs. `dest` is the target folder of a move and empty for flag changes.
struct TargetCase {
  const char* name;
  const char* kind;
  const char* value;
  // mailbox path -> uids
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> want;
  std::string dest;
};

class Targets : public ChangesTest, public ::testing::WithParamInterface<TargetCase> {
 protected:
  // One thread: an old message in INBOX (uid 1) and Lists (uid 5), the account's own reply in
  // Sent (uid 2) and Trash (uid 7), the latest message in INBOX (uid 3) and Archive (uid 9).
  void build() {
    auto t = add(incoming({.id = "t1", .minute = 1}, kAcc, box(kAcc, "INBOX"), 1, true));
    ASSERT_TRUE_OR(store->AddLocation(kAcc, box(kAcc, "Lists"), 5, "t1", true, false));
    // The sender is the account's address in other letter case, which the Restore case relies on
    // to recognise the reply as the account's own.
    add(incoming({.id = "t2", .refs = {"t1"}, .minute = 2, .from = "ME@example.com"}, kAcc, box(kAcc, "Sent"), 2, true));
    ASSERT_TRUE_OR(store->AddLocation(kAcc, box(kAcc, "Trash"), 7, "t2", true, false));
    add(incoming({.id = "t3", .refs = {"t1", "t2"}, .minute = 3}, kAcc, box(kAcc, "INBOX"), 3, true));
    ASSERT_TRUE_OR(store->AddLocation(kAcc, box(kAcc, "Archive"), 9, "t3", true, false));
    thread = t.threadId;
  }
  std::string thread;
  // Requires both that the call succeeded and that it returned true; a result holding false fails
  // as well.
  static void ASSERT_TRUE_OR(const Result<bool>& r) { ASSERT_TRUE(r && *r); }
};

TEST_P(Targets, CoverTheCopiesTheChangeConcerns) {
  const auto& c = GetParam();
  build();
  // Built by hand instead of queued, so it carries no limit on which messages it covers and the
  // whole thread counts.
  auto targets = store->ChangeTargets(Change{0, kAcc, thread, c.kind, c.value});
  ASSERT_TRUE(targets) << targets.error().text();
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> got;
  for (const auto& t : *targets) {
    EXPECT_EQ(t.MailboxID, box(kAcc, t.Path));
    EXPECT_EQ(t.Dest, c.dest);
    got.push_back({t.Path, t.UIDs});
  }
  EXPECT_EQ(got, c.want);
}

// Unread and Star concern only the newest message, t3, in both of its copies (3 and 9). Read and
// Unstar concern every copy of every message. Moves skip copies already in the destination and
// leave the Sent copy alone; Archive and Restore also leave the one in Lists.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Targets,
    ::testing::Values(
        TargetCase{"Unread", "seen", "0", {{"INBOX", {3}}, {"Archive", {9}}}, ""},
        TargetCase{"Read", "seen", "1", {{"INBOX", {1, 3}}, {"Archive", {9}}, {"Trash", {7}}, {"Sent", {2}}, {"Lists", {5}}}, ""},
        TargetCase{"Star", "flagged", "1", {{"INBOX", {3}}, {"Archive", {9}}}, ""},
        TargetCase{"Unstar", "flagged", "0", {{"INBOX", {1, 3}}, {"Archive", {9}}, {"Trash", {7}}, {"Sent", {2}}, {"Lists", {5}}}, ""},
        // Out of Trash as well, the account's own reply too: archiving is where the user wants it.
        TargetCase{"Archive", "move", "archive", {{"INBOX", {1, 3}}, {"Trash", {7}}}, "Archive"},
        TargetCase{"Trash", "move", "trash", {{"INBOX", {1, 3}}, {"Archive", {9}}, {"Lists", {5}}}, "Trash"},
        // The account's own reply stays in Trash: its sender matches ignoring case.
        TargetCase{"Restore", "move", "inbox", {{"Archive", {9}}}, "INBOX"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply stored after the user acted on a thread was never seen by them: the queued change
// neither marks it read nor moves it, and "mark unread" still picks the newest message the user saw.
TEST_F(ChangesTest, MailArrivingAfterAQueuedChangeIsNotSweptUpByIt) {
  auto t = add(incoming({.id = "q1", .minute = 1}, kAcc, box(kAcc, "INBOX"), 1, false));
  ASSERT_TRUE(store->SetFlags(t.threadId, false, std::nullopt));
  // Opposite flag changes both stay queued, in contrast to moves, where a newer one replaces the
  // older. With the move below that makes the three rows expected.
  ASSERT_TRUE(store->SetFlags(t.threadId, true, std::nullopt));
  ASSERT_TRUE(store->Move(t.threadId, "archive"));
  add(incoming({.id = "q2", .refs = {"q1"}, .minute = 2}, kAcc, box(kAcc, "INBOX"), 2, false));
  auto pending = store->PendingChanges(kAcc);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  // All three changes must resolve to UID 1 alone. For seen "0" this matters most: it picks the
  // newest message, which would be UID 2 if the later reply counted.
  for (const auto& change : *pending) {
    ASSERT_EQ(change.ThreadID, t.threadId) << "the reply joined the thread";
    auto targets = store->ChangeTargets(change);
    ASSERT_TRUE(targets) << targets.error().text();
    ASSERT_EQ(targets->size(), 1u) << change.Kind << "=" << change.Value;
    EXPECT_EQ(targets->front().UIDs, std::vector<std::uint32_t>{1}) << change.Kind << "=" << change.Value;
  }
  // Changes queued before this bound existed (0) still cover the whole thread.
  auto unbounded = store->ChangeTargets(Change{0, kAcc, t.threadId, "seen", "1"});
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->front().UIDs, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(ChangesTest, RestoreLeavesOwnMailInTrashIgnoringUnicodeCase) {
  // An address with letters outside ASCII: lower() of SQLite would fold only the ASCII ones.
  exec("UPDATE accounts SET email = '\xC3\x84rger@Example.de' WHERE id = 'acc-imap'");
  auto t = add(incoming({.id = "u1", .minute = 1, .from = "someone@example.com"}, kAcc, box(kAcc, "Archive"), 4, true));
  // The same address as the account's with the case of every letter up to the dot swapped, the
  // non-ASCII one included. If the two didn't match, UID 8 would count as received mail and be
  // moved out of Trash.
  add(incoming({.id = "u2", .refs = {"u1"}, .minute = 2, .from = "\xC3\xA4RGER@example.DE"}, kAcc, box(kAcc, "Trash"),
               8, true));
  auto targets = store->ChangeTargets(Change{0, kAcc, t.threadId, "move", "inbox"});
  ASSERT_TRUE(targets) << targets.error().text();
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].Path, "Archive");
  EXPECT_EQ((*targets)[0].UIDs, std::vector<std::uint32_t>{4});
}

// SQL and C++ code must fold alike, or an address matched in a query could differ from the same
// one matched in code. Reader and writer are separate connections, so the function is checked on
// each.
TEST_F(ChangesTest, CasefoldIsTheSameOnBothConnectionsAndInCode) {
  // The literal is split before the last "e" because "e" is a hex digit and would otherwise be
  // read as part of the \x9F escape.
  for (const char* text : {"Me@Example.COM", "\xC3\x84RGER@example.DE", "STRASSE Stra\xC3\x9F" "e", "\xCE\xA3\xCE\x91"}) {
    SCOPED_TRACE(text);
    auto w = store->writer()->maybe<std::string>("SELECT casefold(?)", std::string(text));
    auto r = store->reader()->maybe<std::string>("SELECT casefold(?)", std::string(text));
    // Two layers are checked: that the query succeeded and that it returned a row.
    ASSERT_TRUE(w && *w && r && *r);
    EXPECT_EQ(**w, foldCase(text));
    EXPECT_EQ(**r, foldCase(text));
  }
  auto null = store->reader()->maybe<std::int64_t>("SELECT casefold(NULL) IS NULL");
  ASSERT_TRUE(null && *null);
  EXPECT_EQ(**null, 1);
}

TEST_F(ChangesTest, TargetRefusals) {
  auto t = add(incoming({.id = "x@1"}));
  auto unknown = store->ChangeTargets(Change{0, kAcc, t.threadId, "label", "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "invalid request: unknown change label=x");
  // The mailbox still exists locally but has no folder on the server. ChangeTargets answers with a
  // problem worded for the user, not with the invalid request Move gives when the mailbox itself
  // is missing.
  exec("UPDATE mailboxes SET path = NULL WHERE id = 'acc-imap/Archive'");
  auto noFolder = store->ChangeTargets(Change{0, kAcc, t.threadId, "move", "archive"});
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(noFolder.error().is(kProblem));
  EXPECT_EQ(noFolder.error().text(), "This account has no archive folder on the server.");
}

}  // namespace
}  // namespace velmora::mailtest
