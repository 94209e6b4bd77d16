/*
 * Runs the store's account, folder, thread and seeding calls against a new encrypted database and
 * checks what they leave, partly through the store's own reads and partly with raw SQL. The
 * fixture gives a test its own temporary directory and open store, and removes both at the end.
 * Tests build up state in order: an account or the demo data first, then folders, then threads
 * that name those folders by id. Raw SQL runs on the writer connection, which its holder must give
 * back before the same thread asks for it again, so the helpers and the inner blocks hold it
 * briefly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/store/sql_rows.hpp"
#include "core/store/store.hpp"

using namespace velmora;

namespace {

// The two halves of the key must differ.
std::vector<unsigned char> testKey() {
  std::vector<unsigned char> key(64);
  // Multiplying by 7 gives 64 different bytes, as 7 shares no factor with 256: byte 0 is 1, byte
  // 32 is 225, and byte 37 wraps from 260 to 4. The result is the same on each call, so a store
  // can be reopened with it.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter separates
    // the fixtures within one process.
    dir = std::filesystem::temp_directory_path() /
          ("velmora-accounts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    auto opened = OpenEncryptedStore((dir / "velmora.db").string(), testKey());
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
  }
  void TearDown() override {
    // The store goes first, so that its database files are closed before the directory holding
    // them is removed.
    store.reset();
    std::filesystem::remove_all(dir);
  }
  // Reads the first column of the first row as an integer, so yes-or-no checks are written as SQL
  // expressions giving 0 or 1. An empty arg means that nothing is bound. The call takes the writer
  // itself and must not be made while the test still holds it.
  std::int64_t number(const std::string& sql, const std::string& arg = "") {
    auto c = store->writer();
    auto st = arg.empty() ? sqlrows::Stmt::prepare(c.db().raw(), sql) : sqlrows::Stmt::prepare(c.db().raw(), sql, {arg});
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->integer(0);
  }
  Status add(const std::string& id, const std::string& provider = "imap") {
    AccountSettings s;
    s.name = "Name " + id;
    s.email = id + "@example.com";
    s.username = id;
    s.password = "secret";
    s.imap = {"imap.example.com", 993, "tls"};
    s.smtp = {"smtp.example.com", 587, "starttls"};
    return store->CreateAccount(Account{id, s.name, s.email, provider, "red", std::nullopt}, s);
  }
  // Shared by all fixture objects, because the test framework builds a new one for each test and a
  // plain member would start at 0 again.
  static inline std::atomic<int> counter{0};
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
};

}  // namespace

TEST_F(AccountStore, PositionsAreGlobalAndStarredComesAfterEverythingStoredBefore) {
  ASSERT_TRUE(add("acc-one"));
  EXPECT_EQ(number("SELECT position FROM accounts WHERE id = ?", "acc-one"), 0);
  EXPECT_EQ(number("SELECT position FROM mailboxes WHERE id = ?", "acc-one:starred"), 0);
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "INBOX", "Inbox", "inbox", "", 1));
  ASSERT_TRUE(add("acc-two", "imap"));
  EXPECT_EQ(number("SELECT position FROM accounts WHERE id = ?", "acc-two"), 1);
  // Folder positions run on across accounts: acc-one's starred folder took 0 and its INBOX 1, so
  // this one gets 2. Counting per account would give 0.
  EXPECT_EQ(number("SELECT position FROM mailboxes WHERE id = ?", "acc-two:starred"), 2);
  auto dup = add("acc-one");
  ASSERT_FALSE(dup);
  // Still two starred folders: the refused duplicate left no folder of its own behind.
  EXPECT_EQ(number("SELECT count(*) FROM mailboxes WHERE role = 'starred'"), 2);
  ASSERT_TRUE(add("demo", "gmail"));
  // The demo account has IMAP settings too, but its provider is gmail, so the list leaves it out.
  EXPECT_EQ(store->IMAPAccounts().value(), (std::vector<std::string>{"acc-one", "acc-two"}));
}

TEST_F(AccountStore, SettingsReadBackWithoutPasswordAndDeletionRemovesEverything) {
  ASSERT_TRUE(add("acc-one"));
  auto s = store->AccountSettings("acc-one");
  ASSERT_TRUE(s);
  // The account was created with a password, yet reading the settings gives an empty one; callers
  // cannot get it back this way.
  EXPECT_EQ(s->password, "");
  EXPECT_EQ(s->imap.host, "imap.example.com");
  EXPECT_EQ(s->imap.port, 993);
  EXPECT_EQ(s->smtp.security, "starttls");
  EXPECT_TRUE(store->AccountSettings("acc-none").error().is(kItemNotFound));
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "INBOX", "Inbox", "inbox", "", 1));
  ASSERT_TRUE(store->DeleteAccount("acc-one"));
  // Two folders existed, the starred one made with the account and INBOX, and both go with it.
  EXPECT_EQ(number("SELECT count(*) FROM mailboxes"), 0);
  // Deleting an account that is already gone is an error, not a silent success.
  auto again = store->DeleteAccount("acc-one");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kItemNotFound));
}

TEST_F(AccountStore, FolderUpsertKeepsPositionAndResetsLocationsOnNewUidValidity) {
  ASSERT_TRUE(add("acc-one"));
  // A child stored before its parent gets no parent until the parent exists.
  ASSERT_EQ(store->UpsertMailbox("acc-one", "Work/Atlas", "Atlas", std::nullopt, "Work", 5).value(), "acc-one/Work/Atlas");
  EXPECT_EQ(number("SELECT parent_id IS NULL FROM mailboxes WHERE id = ?", "acc-one/Work/Atlas"), 1);
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "Work", "Work", std::nullopt, "", 3));
  // The same path again updates the existing row. Now that Work is stored, the parent link that
  // was left null the first time is filled in.
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "Work/Atlas", "Atlas 2", "archive", "Work", 5));
  EXPECT_EQ(number("SELECT parent_id = 'acc-one/Work' FROM mailboxes WHERE id = ?", "acc-one/Work/Atlas"), 1);
  std::int64_t position = number("SELECT position FROM mailboxes WHERE id = ?", "acc-one/Work/Atlas");

  Thread t;
  t.id = "acc-one/t";
  t.accountId = "acc-one";
  t.subject = "s";
  Message m;
  m.id = "acc-one/m";
  m.date = "2026-01-01T00:00:00.000Z";
  t.messages = {m};
  // The location rows inserted below need a stored message to point at.
  ASSERT_TRUE(store->PutThread(t));
  {
    auto c = store->writer();
    ASSERT_TRUE(sqlrows::exec(c.db().raw(),
                              "INSERT INTO message_locations (mailbox_id, uid, message_id) VALUES "
                              "('acc-one/Work/Atlas', 41, 'acc-one/m'), ('acc-one/Work/Atlas', 42, 'acc-one/m')"));
  }
  // One message may sit at two UIDs of the same folder, and both are reported.
  EXPECT_EQ(store->KnownUIDs("acc-one/Work/Atlas").value(), (std::unordered_set<std::uint32_t>{41, 42}));
  // The UIDVALIDITY is still 5, so a changed display name must not cost the folder its known UIDs.
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "Work/Atlas", "Atlas", "archive", "Work", 5));
  EXPECT_EQ(store->KnownUIDs("acc-one/Work/Atlas").value().size(), 2u);
  // Going from 5 to 6 means the server has numbered the folder anew. The old UIDs 41 and 42 may
  // now belong to other mail, so keeping them would make a sync skip messages it does not have.
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "Work/Atlas", "Atlas", "archive", "Work", 6));
  EXPECT_TRUE(store->KnownUIDs("acc-one/Work/Atlas").value().empty());
  EXPECT_EQ(number("SELECT uid_validity FROM mailboxes WHERE id = ?", "acc-one/Work/Atlas"), 6);
  EXPECT_EQ(number("SELECT position FROM mailboxes WHERE id = ?", "acc-one/Work/Atlas"), position);

  // Every pass names every folder: one that is as stored is not written again, while a role
  // taken away is.
  auto rowsWritten = [&] {
    // SQLite counts the rows inserted, updated and deleted since this connection was opened, so an
    // unchanged total proves that nothing was written on it.
    auto c = store->writer();
    return sqlite3_total_changes(c.db().raw());
  };
  int written = rowsWritten();
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "Work/Atlas", "Atlas", "archive", "Work", 6));
  EXPECT_EQ(rowsWritten(), written);
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "Work/Atlas", "Atlas", std::nullopt, "Work", 6));
  EXPECT_EQ(number("SELECT role IS NULL FROM mailboxes WHERE id = ?", "acc-one/Work/Atlas"), 1);
}

TEST_F(AccountStore, RewritingAThreadKeepsItsDocAndReplacesItsParts) {
  ASSERT_TRUE(add("acc-one"));
  ASSERT_TRUE(store->UpsertMailbox("acc-one", "INBOX", "Inbox", "inbox", "", 1));
  Thread t;
  t.id = "acc-one/t";
  t.accountId = "acc-one";
  t.subject = "first";
  t.mailboxIds = {"acc-one/INBOX"};
  Message m;
  m.id = "acc-one/m1";
  m.from = {"Ann", "ann@example.com"};
  m.to = {{"Me", "acc-one@example.com"}};
  m.date = "2026-01-01T00:00:00.000Z";
  m.body = "hello";
  t.messages = {m};
  ASSERT_TRUE(store->PutThread(t));
  // The doc number ties a thread to its row in the search table. It has to survive a rewrite, or
  // the two would no longer match.
  std::int64_t doc = number("SELECT doc FROM threads WHERE id = ?", "acc-one/t");
  m.id = "acc-one/m2";
  m.body = "second body";
  t.subject = "second";
  t.mailboxIds = {};
  t.messages = {m};
  // The second write replaces the parts instead of adding to them: m1 gives way to m2, and the
  // empty folder list removes the INBOX link.
  ASSERT_TRUE(store->PutThread(t));
  EXPECT_EQ(number("SELECT doc FROM threads WHERE id = ?", "acc-one/t"), doc);
  EXPECT_EQ(number("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM thread_mailboxes"), 0);
  // The thread still exists, but with no folder it appears in no inbox view.
  auto found = store->Threads("all", "inbox", "");
  EXPECT_TRUE(found && found->empty());
  auto detail = store->threadWithImages("acc-one/t", false);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->subject, "second");
  EXPECT_EQ(detail->participants.size(), 1u);  // the account's own address is never a participant
  t.messages.clear();
  // A thread without messages is refused as an invalid request.
  auto empty = store->PutThread(t);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(kRequestInvalid));
}

TEST_F(AccountStore, SeedingIsOneTransaction) {
  // A store whose mailbox table refuses one of the demo rows keeps nothing of the demo data.
  {
    auto c = store->writer();
    // The trigger lets seeding begin and aborts it at thread t7. Counts of 0 for both accounts and
    // threads then show that the whole seed was undone, not just the refused row.
    ASSERT_TRUE(sqlrows::exec(c.db().raw(),
                              "CREATE TRIGGER refuse_t7 BEFORE INSERT ON threads WHEN new.id = 't7' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto seeded = store->Seed(std::chrono::system_clock::now());
  ASSERT_FALSE(seeded);
  EXPECT_EQ(number("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM threads"), 0);
  {
    auto c = store->writer();
    ASSERT_TRUE(sqlrows::exec(c.db().raw(), "DROP TRIGGER refuse_t7"));
  }
  // With the trigger gone the same store takes the full demo data, so the failed attempt left
  // nothing that makes it look seeded already.
  ASSERT_TRUE(store->Seed(std::chrono::system_clock::now()));
  EXPECT_EQ(number("SELECT count(*) FROM threads"), 7);
}

TEST_F(AccountStore, SeedingGivesTheDemoMailboxOnceAndOnlyIntoAnEmptyStore) {
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(store->Seed(now));
  EXPECT_EQ(number("SELECT count(*) FROM accounts"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM mailboxes"), 18);
  EXPECT_EQ(number("SELECT count(*) FROM threads"), 7);
  EXPECT_EQ(number("SELECT count(*) FROM messages"), 11);
  {
    auto c = store->writer();
    auto newest = sqlrows::Stmt::prepare(c.db().raw(), "SELECT max(date), min(date) FROM messages");
    ASSERT_TRUE(newest && *newest->step());
    // The seed dates its messages back from the time it is given: the newest by 35 minutes, the
    // oldest by 576000 minutes, which is 400 days. SQL compares the dates as text, which matches
    // time order for dates of this fixed-width form.
    EXPECT_EQ(newest->text(0), mailread::timeText(now - std::chrono::minutes(35)));
    EXPECT_EQ(newest->text(1), mailread::timeText(now - std::chrono::minutes(576000)));
  }
  // Seeding again succeeds without doing anything; the later time does not shift or double the 11
  // messages.
  ASSERT_TRUE(store->Seed(now + std::chrono::hours(1)));
  EXPECT_EQ(number("SELECT count(*) FROM messages"), 11);

  // A store that already holds any account is left alone.
  std::filesystem::path other = dir / "other.db";
  auto second = OpenEncryptedStore(other.string(), testKey());
  ASSERT_TRUE(second);
  Account a{"acc-x", "X", "x@example.com", "imap", "red", std::nullopt};
  ASSERT_TRUE((*second)->CreateAccount(a, AccountSettings{}));
  ASSERT_TRUE((*second)->Seed(now));
  auto accounts = (*second)->Accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), 1u);
}

// The list route writes the thread list straight to JSON; it must read exactly as encoding the
// summaries would, for every kind of view, with texts that need escaping, and fail the same way.
TEST_F(AccountStore, ThreadListTextIsTheEncodedSummaries) {
  ASSERT_TRUE(store->Seed(std::chrono::system_clock::now()));
  Thread t;
  t.id = "a1/escapes";
  t.accountId = "a1";
  // One subject gathers the hard cases for a JSON writer: quotes, a backslash, HTML characters, a
  // tab, a control byte, the line separator U+2028, a byte that is not valid UTF-8, and an
  // ordinary two-byte letter.
  t.subject = "Quote \" slash \\ <b>&amp;</b> \t tab \x01 ctl \xE2\x80\xA8 sep \xFF bad caf\xC3\xA9";
  t.mailboxIds = {"a1-inbox", "a1-travel"};
  Message m;
  m.id = "a1/escapes-m1";
  m.from = {"Zo\xC3\xAB \"Z\"", "zoe@example.com"};
  m.to = {{"Me", "me@example.com"}};
  m.date = "2026-01-01T00:00:00.000Z";
  m.body = "line one\nline <two> searchable";
  t.messages = {m};
  ASSERT_TRUE(store->PutThread(t));

  struct View {
    std::string account, key, search;
  };
  // The views pair "all" with a role, or one account with a folder id. The last two give a search
  // without hits and an unknown role; both must succeed in both calls rather than fail.
  for (const auto& v : std::vector<View>{{"all", "inbox", ""},
                                         {"all", "unread", ""},
                                         {"all", "starred", ""},
                                         {"all", "trash", ""},
                                         {"a1", "a1-inbox", ""},
                                         {"a1", "a1-starred", ""},
                                         {"a2", "a2-projects", ""},
                                         {"all", "inbox", "searchable"},
                                         {"all", "inbox", "nothing-matches-this"},
                                         {"all", "nosuchrole", ""}}) {
    SCOPED_TRACE(v.account + " " + v.key + " " + v.search);
    auto list = store->Threads(v.account, v.key, v.search);
    auto text = store->ThreadsJSON(v.account, v.key, v.search);
    ASSERT_TRUE(list);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, json::encode(*list).text);
  }
  auto list = store->Threads("all", "inbox", "searchable");
  ASSERT_TRUE(list);
  // The word stands only in the body added above, so the search has to look past subjects and find
  // exactly this thread.
  EXPECT_EQ(list->size(), 1u);
  auto inbox = store->ThreadsJSON("all", "inbox", "");
  ASSERT_TRUE(inbox);
  EXPECT_NE(inbox->text.find("\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"), std::string::npos);

  // A folder of another account is not found, by both.
  auto missing = store->Threads("a2", "a1-inbox", "");
  auto missingText = store->ThreadsJSON("a2", "a1-inbox", "");
  ASSERT_FALSE(missing);
  ASSERT_FALSE(missingText);
  EXPECT_TRUE(missingText.error().is(kItemNotFound));
}
