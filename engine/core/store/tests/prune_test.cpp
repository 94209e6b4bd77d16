// The prune after a quiet pass looks only at messages that lost a server copy; it must leave
// the store exactly as the prune over every message of the account does. Two stores get the same
// mail and the same server changes, one pruned each way, and are compared row by row.
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

class PruneTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The second store, filled through the fixture's own helpers while it stands in.
    std::vector<unsigned char> key(64);
    RAND_bytes(key.data(), 64);
    auto opened = OpenEncryptedStore((dir / "full" / "velmora.db").string(), key,
                                     [](std::span<const unsigned char> k) { return attachmentKey(k); });
    ASSERT_TRUE(opened) << opened.error().text();
    full = std::move(*opened);
    std::swap(store, full);
    addAccount(kAcc, "imap");
    addAccount(kDemo, "demo");
    std::swap(store, full);
    onBoth([&] {
      for (auto [path, parent] : std::vector<std::pair<std::string, std::string>>{
               {"Work", ""}, {"Work/Sub", "Work"}, {"Projects", ""}})
        ASSERT_TRUE(store->UpsertMailbox(kAcc, path, path, std::nullopt, parent, 1));
    });
  }
  void TearDown() override {
    if (full) {
      std::swap(store, full);
      for (const auto& p : invariantProblems()) ADD_FAILURE() << "fully pruned store: " << p;
      std::swap(store, full);
      full.reset();
    }
    MailStoreTest::TearDown();
  }

  // Runs `step` on the store pruned the new way, then on the fully pruned one.
  void onBoth(const std::function<void()>& step) {
    step();
    std::swap(store, full);
    step();
    std::swap(store, full);
  }

  // Everything a prune can change, as text.
  std::vector<std::string> dump() {
    std::vector<std::string> out;
    for (const char* q : {
             "SELECT id || ' ' || thread_id FROM messages ORDER BY 1",
             "SELECT id || ' ' || subject || ' ' || snippet || ' ' || participants || ' ' || last_date || ' ' || "
             "has_attachments || unread || starred FROM threads ORDER BY 1",
             "SELECT thread_id || ' ' || mailbox_id FROM thread_mailboxes ORDER BY 1",
             "SELECT mailbox_id || ' ' || uid || ' ' || message_id || ' ' || seen || flagged FROM message_locations "
             "ORDER BY 1",
             "SELECT t.id || ' ' || s.subject || ' ' || s.people || ' ' || s.body FROM threads t JOIN search s ON "
             "s.rowid = t.doc ORDER BY 1",
             "SELECT id FROM mailboxes ORDER BY 1",
         })
      for (auto& row : column(q)) out.push_back(std::move(row));
    return out;
  }

  std::unique_ptr<Store> full;
};

TEST_F(PruneTest, PruningOnlyWhatLostACopyEqualsTheFullPrune) {
  // Mail in every folder: threads of several messages, copies in two folders, attachments.
  onBoth([&] {
    add(incoming({.id = "a1@x", .subject = "Plans", .minute = 1, .body = "first plan"}, kAcc, box(kAcc, "INBOX"), 1));
    add(incoming({.id = "a2@x", .refs = {"a1@x"}, .minute = 2, .from = "bob@example.com", .body = "second plan"},
                 kAcc, box(kAcc, "INBOX"), 2));
    add(incoming({.id = "a3@x", .refs = {"a1@x", "a2@x"}, .minute = 3, .from = "carol@example.com",
                  .body = "third plan", .files = {{"plan.txt", "the plan"}}},
                 kAcc, box(kAcc, "Lists"), 1));
    add(incoming({.id = "b1@x", .subject = "Copy"}, kAcc, box(kAcc, "INBOX"), 3, true));
    add(incoming({.id = "b1@x", .subject = "Copy"}, kAcc, box(kAcc, "Archive"), 1, true, true));
    add(incoming({.id = "c1@x", .subject = "Moved"}, kAcc, box(kAcc, "INBOX"), 4));
    add(incoming({.id = "d1@x", .subject = "Moved away unseen"}, kAcc, box(kAcc, "INBOX"), 5));
    for (std::uint32_t uid = 1; uid <= 3; ++uid)
      add(incoming({.id = fmt::format("w{}@x", uid), .subject = "Work"}, kAcc, box(kAcc, "Work"), uid));
    add(incoming({.id = "s1@x", .refs = {"w1@x"}, .subject = "Work"}, kAcc, box(kAcc, "Work/Sub"), 1));
    add(incoming({.id = "s2@x", .subject = "Sub only"}, kAcc, box(kAcc, "Work/Sub"), 2));
    for (std::uint32_t uid = 1; uid <= 2; ++uid)
      add(incoming({.id = fmt::format("p{}@x", uid), .subject = "Project"}, kAcc, box(kAcc, "Projects"), uid));
    for (std::uint32_t uid = 1; uid <= 3; ++uid)
      add(incoming({.id = fmt::format("r{}@x", uid), .subject = "Renumbered"}, kAcc, box(kAcc, "Drafts"), uid));
    add(incoming({.id = "demo@x"}, kDemo, box(kDemo, "INBOX"), 1));
  });
  ASSERT_EQ(dump(), [&] {
    std::swap(store, full);
    auto d = dump();
    std::swap(store, full);
    return d;
  }());

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  std::vector<Change> changes{
      {"expunged: one message of a thread, and one copy of two",
       [&] {
         ASSERT_TRUE(store->RemoveLocations(box(kAcc, "INBOX"), {2u, 3u}));
       }},
      {"moved with the new UIDs known, onto a place a stale copy held",
       [&] {
         ASSERT_TRUE(store->MoveLocations(box(kAcc, "INBOX"), {4u}, box(kAcc, "Archive"), {1u}));
       }},
      {"moved without the new UIDs: gone here, found there by Message-ID",
       [&] {
         ASSERT_TRUE(store->RemoveLocations(box(kAcc, "INBOX"), {5u}));
         ASSERT_TRUE(store->AddLocation(kAcc, box(kAcc, "Archive"), 9, "d1@x", false, false));
       }},
      {"renamed folder: its mail found again under the new name, the old folder deleted",
       [&] {
         ASSERT_TRUE(store->UpsertMailbox(kAcc, "Projects 2026", "Projects 2026", std::nullopt, "", 1));
         for (std::uint32_t uid = 1; uid <= 2; ++uid)
           ASSERT_TRUE(store->AddLocation(kAcc, box(kAcc, "Projects 2026"), uid, fmt::format("p{}@x", uid), false,
                                          false));
         ASSERT_TRUE(store->DeleteMailbox(box(kAcc, "Projects")));
       }},
      {"deleted folder tree, children first",
       [&] {
         ASSERT_TRUE(store->DeleteMailbox(box(kAcc, "Work/Sub")));
         ASSERT_TRUE(store->DeleteMailbox(box(kAcc, "Work")));
       }},
      {"UIDVALIDITY reset: copies forgotten, two found again, one at a UID another message had",
       [&] {
         ASSERT_TRUE(store->UpsertMailbox(kAcc, "Drafts", "Drafts", std::string("drafts"), "", 2));
         ASSERT_TRUE(store->AddLocation(kAcc, box(kAcc, "Drafts"), 1, "r2@x", false, false));
         ASSERT_TRUE(store->AddLocation(kAcc, box(kAcc, "Drafts"), 2, "r1@x", false, false));
       }},
      {"a new message arriving at a UID another message held",
       [&] { add(incoming({.id = "n1@x", .subject = "New"}, kAcc, box(kAcc, "Drafts"), 2)); }},
      {"last copy of a message of a long thread expunged",
       [&] { ASSERT_TRUE(store->RemoveLocations(box(kAcc, "Lists"), {1u})); }},
      {"nothing changed", [&] {}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    onBoth(c.apply);
    ASSERT_TRUE(store->Prune(kAcc));
    ASSERT_TRUE(full->PruneAll(kAcc));
    auto pruned = dump();
    std::swap(store, full);
    auto fullyPruned = dump();
    std::swap(store, full);
    EXPECT_EQ(pruned, fullyPruned);
  }
  // The demo account's mail has no server copies to lose and is never touched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id LIKE 'acc-demo/%'"), 1);
}

// The notes of lost copies live only as long as the open store: after a restart the full prune
// finds what a crash made the store forget.
TEST_F(PruneTest, AfterAReopenTheFullPruneFindsWhatTheNotesForgot) {
  auto t = add(incoming({.id = "gone@x"}, kAcc, box(kAcc, "INBOX"), 1));
  add(incoming({.id = "stays@x"}, kAcc, box(kAcc, "INBOX"), 2));
  ASSERT_TRUE(store->RemoveLocations(box(kAcc, "INBOX"), {1u}));
  exec("DELETE FROM temp.prune_candidates");  // as a crash before the prune would leave it
  ASSERT_TRUE(store->Prune(kAcc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  ASSERT_TRUE(store->PruneAll(kAcc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM threads WHERE id = '{}'", t.threadId)), 0);
}

}  // namespace
}  // namespace velmora::mailtest
