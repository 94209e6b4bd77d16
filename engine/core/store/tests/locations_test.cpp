// Server copies of messages and the thread state derived from them.
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

// A thread's starred and unread states are derived from the flags of its copies. The test plants a
// star by hand that no copy supports, so whether it survives tells if a derivation ran.
TEST_F(MailStoreTest, SettingUnchangedFlagsDerivesNothing) {
  auto t = add(incoming({.id = "u@1"}, kAcc, box(kAcc, "INBOX"), 1, true));
  // A local edit that a needless re-derivation would undo.
  exec(fmt::format("UPDATE threads SET starred = 1 WHERE id = '{}'", t.threadId));
  // Each entry is a UID with its seen and flagged values. Copy 1 is already seen and unflagged,
  // and UID 99 does not exist here, so nothing changes and the planted star stays.
  ASSERT_TRUE(store->SetLocationFlags(box(kAcc, "INBOX"), {{1u, {true, false}}, {99u, {false, false}}}));
  EXPECT_TRUE(flag(t.threadId, "starred"));
  // Seen now goes from true to false, a real change. The thread is derived again: the star
  // disappears because no copy is flagged, and the thread becomes unread.
  ASSERT_TRUE(store->SetLocationFlags(box(kAcc, "INBOX"), {{1u, {false, false}}}));
  EXPECT_FALSE(flag(t.threadId, "starred"));
  EXPECT_TRUE(flag(t.threadId, "unread"));
}

// Removing copies and pruning are two steps: the first updates where a thread is listed, the
// second deletes messages that have no copy left, and threads left without messages.
TEST_F(MailStoreTest, RemovingCopiesRelistsAndPruneFinishesTheJob) {
  auto t = add(incoming({.id = "a@1", .minute = 1}, kAcc, box(kAcc, "INBOX"), 1, true));
  add(incoming({.id = "b@1", .refs = {"a@1"}, .minute = 2, .body = "second"}, kAcc, box(kAcc, "Lists"), 2, true));
  // UID 77 has no copy in this folder; it is passed over and the call still succeeds for UID 2.
  ASSERT_TRUE(store->RemoveLocations(box(kAcc, "Lists"), {2u, 77u}));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);  // until pruned

  ASSERT_TRUE(store->Prune(kAcc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(one<std::string>("SELECT snippet FROM threads"), "Hello");  // summary follows the survivor

  // Removing the last copy keeps everything until the prune removes message and thread.
  ASSERT_TRUE(store->RemoveLocations(box(kAcc, "INBOX"), {1u}));
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
  ASSERT_TRUE(store->Prune(kAcc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search"), 0);
  ASSERT_TRUE(store->Prune(kAcc));  // nothing left to do
}

TEST_F(MailStoreTest, MovingCopiesReplacesWhatIsAtTheNewPlace) {
  auto a = add(incoming({.id = "mv@1"}, kAcc, box(kAcc, "INBOX"), 1, false));
  auto b = add(incoming({.id = "mv@2", .subject = "Other"}, kAcc, box(kAcc, "Archive"), 40, true));
  // The two UID lists pair by position: 1 goes to 40 and 2 to 41. UID 40 in Archive already
  // belongs to mv@2 and is taken over by mv@1. INBOX has no UID 2, so no copy appears at 41 and a
  // single location remains.
  ASSERT_TRUE(store->MoveLocations(box(kAcc, "INBOX"), {1u, 2u}, box(kAcc, "Archive"), {40u, 41u}));
  EXPECT_EQ(one<std::string>("SELECT message_id FROM message_locations WHERE uid = 40"), std::string(kAcc) + "/mv@1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 1);
  EXPECT_EQ(listings(a.threadId), (std::set<std::string>{box(kAcc, "Archive")}));
  // Lists of different lengths cannot be paired, so the call is refused as an invalid request.
  EXPECT_TRUE(store->MoveLocations(box(kAcc, "INBOX"), {1u}, box(kAcc, "Archive"), {}).error().is(kRequestInvalid));
  // b's message lost its only copy; the prune clears it away.
  ASSERT_TRUE(store->Prune(kAcc));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM threads WHERE id = '{}'", b.threadId)), 0);
}

TEST_F(MailStoreTest, FolderBookkeeping) {
  // A folder whose status was never stored reads as an empty text and zero, the same zero an
  // unknown folder gives below, so neither case is an error to the caller.
  auto [status, modseq] = store->MailboxStatus(box(kAcc, "INBOX"));
  EXPECT_EQ(status, "");
  EXPECT_EQ(modseq, 0u);
  // SQLite integers are signed 64-bit, so a value this large must survive the conversion in both
  // directions, not come back negative or clipped.
  const std::uint64_t big = 0xF000'0000'0000'0001ull;  // past the signed 64-bit range
  ASSERT_TRUE(store->SetMailboxStatus(box(kAcc, "INBOX"), "MESSAGES 3", big));
  std::tie(status, modseq) = store->MailboxStatus(box(kAcc, "INBOX"));
  EXPECT_EQ(status, "MESSAGES 3");
  EXPECT_EQ(modseq, big);
  EXPECT_EQ(store->MailboxStatus("acc-imap/Unknown").second, 0u);

  // The map goes from server path to mailbox id, so a mailbox without a path cannot be in it.
  auto map = store->ServerMailboxes(kAcc);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 6u);  // Starred has no server path
  EXPECT_EQ(map->at("Archive"), box(kAcc, "Archive"));
}

TEST_F(MailStoreTest, DeletingAFolderTakesItsChildrenAndCopies) {
  // The subfolder is tied to Lists by parent_id, and that link is what the deletion has to follow.
  exec("INSERT INTO mailboxes (id, account_id, name, position, path, parent_id) VALUES ('acc-imap/Lists/Sub', "
       "'acc-imap', 'Sub', 99, 'Lists/Sub', 'acc-imap/Lists')");
  auto t = add(incoming({.id = "d@1"}, kAcc, box(kAcc, "Lists"), 1, true));
  // This gives d@1 a second copy outside the deleted folder. Of the three copies, those in Lists
  // and Lists/Sub go with their folders and this one remains, so the thread stays listed in INBOX.
  ASSERT_TRUE(store->AddLocation(kAcc, box(kAcc, "INBOX"), 2, "d@1", true, false));
  add(incoming({.id = "d@2", .subject = "Deep"}, kAcc, box(kAcc, "Lists/Sub"), 3, true));
  ASSERT_TRUE(store->DeleteMailbox(box(kAcc, "Lists")));
  EXPECT_EQ(column("SELECT id FROM mailboxes WHERE id LIKE 'acc-imap/Lists%'"), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_locations"), 1);
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX")}));
  ASSERT_TRUE(store->Prune(kAcc));
}

TEST_F(MailStoreTest, SkippedMessagesLastUntilTheFolderIsRenumberedOrTheyVanish) {
  // The last argument, 7, is the folder's numbering that the skips below are recorded under.
  // Storing the folder again with 8 means old UIDs no longer name the same messages, so the skips
  // are dropped.
  auto inbox = store->UpsertMailbox(kAcc, "INBOX", "Inbox", std::string("inbox"), "", 7);
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(store->SkipMessage(*inbox, 7, 3, "too large"));
  ASSERT_TRUE(store->SkipMessage(*inbox, 7, 4, "refused"));
  ASSERT_TRUE(store->SkipMessage(*inbox, 7, 4, "unreadable"));  // a second skip replaces the first
  ASSERT_TRUE(store->SkipMessage(box(kAcc, "Nowhere"), 7, 1, "refused"));  // no such folder: nothing kept
  EXPECT_EQ(*store->SkippedUIDs(*inbox), (std::unordered_set<std::uint32_t>{3, 4}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skipped_messages"), 2);
  ASSERT_TRUE(store->ForgetSkipped(*inbox, {3}));
  EXPECT_EQ(*store->SkippedUIDs(*inbox), (std::unordered_set<std::uint32_t>{4}));
  ASSERT_TRUE(store->UpsertMailbox(kAcc, "INBOX", "Inbox", std::string("inbox"), "", 8));
  EXPECT_TRUE(store->SkippedUIDs(*inbox)->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM skipped_messages"), 0);
  // A fresh skip under the new numbering gives the folder deletion something to remove; without it
  // the final count would be zero anyway.
  ASSERT_TRUE(store->SkipMessage(*inbox, 8, 9, "refused"));
  ASSERT_TRUE(store->DeleteMailbox(*inbox));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skipped_messages"), 0);
}

TEST_F(MailStoreTest, DraftLookups) {
  auto t = add(incoming({.id = "draft@1"}, kAcc, box(kAcc, "Drafts"), 12, true));
  std::string id = std::string(kAcc) + "/draft@1";
  // The copy is looked up by the role of the folder holding it, not by folder id. The message has
  // no copy in a sent folder, so that role gives kItemNotFound.
  auto copy = store->Copy(id, "drafts");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->MailboxID, box(kAcc, "Drafts"));
  EXPECT_EQ(copy->Path, "Drafts");
  EXPECT_EQ(copy->UID, 12u);
  EXPECT_TRUE(store->Copy(id, "sent").error().is(kItemNotFound));
  EXPECT_TRUE(*store->Located(id));
  ASSERT_TRUE(store->RemoveLocations(box(kAcc, "Drafts"), {12u}));
  EXPECT_FALSE(*store->Located(id));
  // Deleting an unknown id succeeds and does nothing. Deleting the real message also removes its
  // thread, as it was the thread's last message, with no prune needed.
  ASSERT_TRUE(store->DeleteMessage("acc-imap/unknown"));
  ASSERT_TRUE(store->DeleteMessage(id));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM threads WHERE id = '{}'", t.threadId)), 0);
}

// A copy the server no longer holds is forgotten alone: the same message's copy in another folder
// keeps it listed, unread and found by its words; the message and its thread go with their last copy.
TEST_F(MailStoreTest, ForgettingOneCopyKeepsTheMessageWhereItStillIs) {
  // Both adds carry the same message id, so the store holds one message with two copies. The INBOX
  // copy is unseen and the Drafts copy seen, which is why the thread must still be unread once
  // Drafts is forgotten.
  auto t = add(incoming({.id = "same@1", .body = "marzipan figures"}, kAcc, box(kAcc, "INBOX"), 3, false));
  add(incoming({.id = "same@1", .body = "marzipan figures"}, kAcc, box(kAcc, "Drafts"), 12, true));
  std::string id = std::string(kAcc) + "/same@1";
  ASSERT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX"), box(kAcc, "Drafts")}));

  ASSERT_TRUE(store->ForgetCopy(box(kAcc, "Drafts"), 12u));
  ASSERT_TRUE(store->ForgetCopy(box(kAcc, "Drafts"), 77u));  // no such copy: nothing to do
  EXPECT_EQ(listings(t.threadId), (std::set<std::string>{box(kAcc, "INBOX")}));
  EXPECT_TRUE(flag(t.threadId, "unread"));
  auto found = store->Threads(kAcc, box(kAcc, "INBOX"), "marzipan");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, t.threadId);

  // Unlike RemoveLocations, forgetting the last copy deletes the message and its thread at once,
  // without waiting for a prune.
  ASSERT_TRUE(store->ForgetCopy(box(kAcc, "INBOX"), 3u));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM messages WHERE id = '{}'", id)), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM threads WHERE id = '{}'", t.threadId)), 0);
}

}  // namespace
}  // namespace velmora::mailtest
