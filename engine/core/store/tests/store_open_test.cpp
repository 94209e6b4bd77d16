// Opening the store: key length, the checks on the database files, the two connections and
// transactions.
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <thread>

#include "core/store/tests/test_support.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type and keeps the permission bits together with setuid, setgid and sticky.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StoreOpen, KeyOfWrongLengthIsRefusedBeforeTouchingDisk) {
  TempDir dir;
  // The lengths include none at all, half a key, one byte to either side of 64, and double. A
  // longer key is refused rather than cut to size.
  for (size_t n : {0, 32, 63, 65, 128}) {
    std::vector<unsigned char> key(n, 7);
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().text(), "a 64-byte storage key is required");
  }
  // The data directory is created by opening the store, so its absence shows that the key was
  // checked before anything was made on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data"));
}

TEST(StoreOpen, NewStoreIsPrivateAndCurrent) {
  TempDir dir;
  // The third argument derives the attachment key from the storage key. This one takes the first
  // 32 bytes, which is why fileKey has 32 bytes below.
  auto s = OpenEncryptedStore(dir.db(), randomKey(), [](std::span<const unsigned char> k) {
    return std::vector<unsigned char>(k.begin(), k.begin() + 32);
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(modeOf((dir.path / "data").string()), 0700u);
  EXPECT_EQ(modeOf(dir.db()), 0600u);
  EXPECT_EQ((*s)->files(), dir.path / "data" / "attachments");
  EXPECT_EQ((*s)->fileKey().size(), 32u);
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(count(w, "SELECT count(*) FROM sqlite_master WHERE name = 'safety'"), 0);
  // A new store starts with a single settings row, id 1, with all three switches off. The second
  // count rules out any further row.
  EXPECT_EQ(count(w, "SELECT count(*) FROM mcp_settings WHERE id = 1 AND enabled = 0 AND remote_enabled = 0 AND write_enabled = 0"), 1);
  EXPECT_EQ(count(w, "SELECT count(*) FROM mcp_settings"), 1);
  // SQLite keeps these settings per connection, so they have to be set at each open. Foreign keys
  // make cascading deletes work, secure_delete overwrites deleted content with zeros, and
  // temp_store 2 keeps temporary tables in memory instead of in files.
  EXPECT_EQ(count(w, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count(w, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(count(w, "PRAGMA temp_store"), 2);
}

TEST(StoreOpen, ExistingFilesWithWiderModesAreTightened) {
  TempDir dir;
  auto key = randomKey();
  {
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
  }
  // The store is closed by now, so the modes can be widened as another program or an older umask
  // might have left them.
  std::filesystem::permissions(dir.path / "data", std::filesystem::perms(0755));
  chmod(dir.db().c_str(), 0644);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string p = dir.db() + suffix;
    // SQLite normally removes its side files on a clean close, so the missing ones are created
    // here to give the open something to tighten.
    if (!std::filesystem::exists(p)) std::ofstream(p).put('\0');
    chmod(p.c_str(), 0666);
  }
  // A stray journal would be replayed: keep it empty so it is not hot.
  std::ofstream(dir.db() + "-journal", std::ios::trunc).close();
  // Emptying a file keeps its mode, so the log is still at 0666 when the store is opened.
  std::ofstream(dir.db() + "-wal", std::ios::trunc).close();
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(modeOf((dir.path / "data").string()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (std::filesystem::exists(dir.db() + suffix)) {
      // SQLite may create or remove side files while the store is open, so only those present are
      // checked; whichever exist must be private to the owner.
      EXPECT_EQ(modeOf(dir.db() + suffix), 0600u) << suffix;
    }
}

TEST(StoreOpen, DatabaseFilesMustBeRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db, const std::filesystem::path& dir)> make;
    // The exact message is compared, because a refusal for some other reason would otherwise pass
    // as the expected one.
    std::string text;
  } cases[] = {
      {"symlinked database",
       [](const std::string& db, const std::filesystem::path& dir) {
         // The link target starts empty, so the size check after the open can tell whether
         // anything was written through the link.
         std::ofstream(dir / "elsewhere.db").close();
         std::filesystem::create_symlink(dir / "elsewhere.db", db);
       },
       "database files must be regular files"},
      {"symlinked log",
       [](const std::string& db, const std::filesystem::path& dir) {
         std::ofstream(dir / "elsewhere-wal").close();
         std::filesystem::create_symlink(dir / "elsewhere-wal", db + "-wal");
       },
       "database files must be regular files"},
      {"dangling symlinked journal",
       [](const std::string& db, const std::filesystem::path& dir) {
         // The target does not exist, so a check that follows links would take the journal for
         // absent. The link itself has to be examined.
         std::filesystem::create_symlink(dir / "nowhere", db + "-journal");
       },
       "database files must be regular files"},
      {"directory as log", [](const std::string& db, const std::filesystem::path&) { std::filesystem::create_directory(db + "-wal"); },
       "database files must be regular files"},
      {"fifo as shared memory", [](const std::string& db, const std::filesystem::path&) { mkfifo((db + "-shm").c_str(), 0600); },
       "database files must be regular files"},
      {"data directory is a symlink",
       [](const std::string& db, const std::filesystem::path& dir) {
         // The loop has already made a real data directory; it must go before a link can take its
         // name.
         std::filesystem::remove(std::filesystem::path(db).parent_path());
         std::filesystem::create_directory(dir / "real");
         std::filesystem::create_directory_symlink(dir / "real", std::filesystem::path(db).parent_path());
       },
       "mail data must be stored in a real directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Made ahead of the open so that a case can put its files beside the database path.
    std::filesystem::create_directories(dir.path / "data");
    c.make(dir.db(), dir.path);
    auto s = OpenEncryptedStore(dir.db(), randomKey());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.text) << c.name;
    // Refusing is not enough: the file the link points to must not have been filled with a
    // database either.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "elsewhere.db") && std::filesystem::file_size(dir.path / "elsewhere.db") > 0)
        << c.name;
  }
}

TEST(StoreOpen, AStoreCutShorterThanOnePageIsRefusedAndLeftAsItIs) {
  // The sizes run from nothing to one byte less than a 4096-byte page. Size 0 has wording of its
  // own, and size 1 checks the singular "byte".
  struct Case {
    std::uintmax_t size;
    std::string text;
  } cases[] = {
      {0, "is empty"},
      {1, "is cut short to 1 byte"},
      {100, "is cut short to 100 bytes"},
      {4095, "is cut short to 4095 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    auto key = randomKey();
    {
      auto s = OpenEncryptedStore(dir.db(), key);
      ASSERT_TRUE(s) << s.error().text();
      // The account makes this a store with something to lose. Treating the cut file as a new
      // store would silently replace it.
      Account account{"acc-kept", "Kept", "kept@example.com", "imap", "#336699", std::nullopt};
      ASSERT_TRUE((*s)->CreateAccount(account, AccountSettings{}));
    }
    // Cut only after the block has closed the store, so that no open connection can write the
    // missing pages back.
    std::filesystem::resize_file(dir.db(), c.size);
    std::string left = readFile(dir.db());

    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "The mail database " + dir.db() + " " + c.text +
                                    ", so it was left as it is and not opened. Restore it from a backup, or move it "
                                    "out of the folder to start again without the accounts, tasks and changes it held.");
    // The remaining bytes must be unchanged and no log may appear beside them, so that a backup or
    // repair starts from what was really left.
    EXPECT_EQ(readFile(dir.db()), left);
    EXPECT_FALSE(std::filesystem::exists(dir.db() + "-wal"));
  }
}

// What a start killed while making a new store leaves under the passing name (a half-written
// file, its journal) never held mail: the next start makes the store anew instead of failing on it.
TEST(StoreOpen, AStoreWhoseMakingWasCutShortIsMadeAgain) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "data");
  for (const char* suffix : {"-new", "-new-journal"}) {
    // 1500 repeated letters are neither a database nor a journal, so the open cannot succeed by
    // picking these files up.
    std::ofstream out(dir.db() + suffix, std::ios::binary);
    out << std::string(1500, 'z');
  }
  auto key = randomKey();
  {
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
    Account account{"acc-made", "Made", "made@example.com", "imap", "#336699", std::nullopt};
    ASSERT_TRUE((*s)->CreateAccount(account, AccountSettings{}));
  }
  // Both leftovers are gone, and the store now lives under its final name. Opening it again below
  // proves that the account went there too.
  EXPECT_FALSE(std::filesystem::exists(dir.db() + "-new"));
  EXPECT_FALSE(std::filesystem::exists(dir.db() + "-new-journal"));
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto accounts = (*s)->Accounts();
  ASSERT_TRUE(accounts) << accounts.error().text();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->front().email, "made@example.com");
}

TEST(StoreOpen, LinkedDirectoriesAboveTheDataDirectoryAreFollowed) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "real");
  // Here a directory above data is the link, while data itself is created as a real directory by
  // the open. That is allowed, unlike a data directory that is itself a link.
  std::filesystem::create_directory_symlink(dir.path / "real", dir.path / "home");
  std::string db = (dir.path / "home" / "data" / "velmora.db").string();
  auto key = randomKey();
  {
    auto s = OpenEncryptedStore(db, key);
    ASSERT_TRUE(s) << s.error().text();
    auto tx = (*s)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insertMail(*tx, 1, "linked"));
    ASSERT_TRUE(tx->commit());
  }
  // The same file is reached through the real path, so the link was followed and not replaced by a
  // directory.
  EXPECT_TRUE(std::filesystem::exists(dir.path / "real" / "data" / "velmora.db"));
  auto s = OpenEncryptedStore(db, key);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "SELECT count(*) FROM messages"), 1);
}

TEST(StoreOpen, ReaderSeesOneCommittedStateWhileTheWriterWrites) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  Store& store = **s;
  {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(insertMail(*tx, i, "seed"));
    ASSERT_TRUE(tx->commit());
  }
  {
  auto rtx = store.beginRead();
  ASSERT_TRUE(rtx) << rtx.error().text();
  // Read before the writer starts, this fixes the 10 threads that the snapshot must go on showing.
  auto firstCount = rtx->one<std::int64_t>("SELECT count(*) FROM threads");
  ASSERT_TRUE(firstCount);
  EXPECT_EQ(*firstCount, 10);

  // The writer commits from another thread while the snapshot is open, without waiting for it.
  std::thread writer([&] {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    for (int i = 10; i < 20; ++i) ASSERT_TRUE(insertMail(*tx, i, "later"));
    ASSERT_TRUE(tx->commit());
  });
  // The join comes while the read transaction is still open. A writer that had to wait for the
  // reader would never finish, and the test would hang here.
  writer.join();

  auto threads = rtx->one<std::int64_t>("SELECT count(*) FROM threads");
  auto messages = rtx->one<std::int64_t>("SELECT count(*) FROM messages");
  // Twenty threads and messages are committed by now, but the open snapshot still gives 10 for
  // both, so a reader never sees half of a change.
  EXPECT_EQ(*threads, 10);
  EXPECT_EQ(*messages, 10);
  }
  // A read begun after the snapshot has ended sees the new state, 20.
  auto after = store.reader()->one<std::int64_t>("SELECT count(*) FROM messages");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 20);
}

TEST(StoreOpen, ReaderCannotWriteNorReachTheSearchTable) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  {
    auto tx = (*s)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insertMail(*tx, 1, "findme"));
    ASSERT_TRUE(tx->commit());
  }
  auto r = (*s)->reader();
  // Reaching the search table is refused directly, through MATCH, inside a subquery, and through
  // the search_content and search_idx tables that SQLite's full-text index keeps behind it. The
  // last two statements are plain writes.
  const char* refused[] = {
      "SELECT count(*) FROM search",
      "SELECT rowid FROM search WHERE search MATCH 'findme'",
      "SELECT body FROM search",
      "SELECT count(*) FROM search_content",
      "SELECT count(*) FROM search_idx",
      "SELECT doc FROM threads WHERE doc IN (SELECT rowid FROM search)",
      "INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('x','x','x','x','x',9)",
      "DELETE FROM threads",
  };
  for (const char* sql : refused) EXPECT_FALSE(r->exec(sql)) << sql;
  // An ordinary read still works, so the refusals above come from what was asked and not from a
  // broken connection.
  EXPECT_TRUE(r->exec("SELECT count(*) FROM threads"));
  auto w = (*s)->writer();
  // The search does find the mail on the writer, which is the connection that search queries have
  // to use.
  auto hits = w->one<std::int64_t>("SELECT count(*) FROM search WHERE search MATCH 'findme'");
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(*hits, 1);
}

TEST(StoreOpen, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  {
    // This transaction leaves its block without a commit, and its destructor undoes the insert.
    auto tx = (*s)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insertMail(*tx, 1, "gone"));
  }
  {
    auto tx = (*s)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insertMail(*tx, 2, "kept"));
    ASSERT_TRUE(tx->commit());
  }
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count(w, "SELECT count(*) FROM messages WHERE body LIKE 'kept%'"), 1);
  // Neither ending may leave a transaction open on the shared writer, or the next begin would
  // fail.
  EXPECT_FALSE(w->inTransaction());
}

TEST(StoreOpen, DeletingAThreadRemovesItsSearchRowAndDependants) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  auto tx = (*s)->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insertMail(*tx, 1, "one"));
  ASSERT_TRUE(insertMail(*tx, 2, "two"));
  ASSERT_TRUE(tx->run("INSERT INTO tasks (id, title, thread_id, updated_at) VALUES ('task-1', 'T', 'acc-test/t1', 'x')"));
  // The accounts of a request are held as a JSON list, which a foreign key cannot follow. One
  // request names the account deleted below and the other a different one, so one of the two must
  // remain.
  ASSERT_TRUE(tx->run("INSERT INTO ai_action_requests (request_id, argument_hash, account_ids) VALUES ('r1', 'h', '[\"acc-test\"]')"));
  ASSERT_TRUE(tx->run("INSERT INTO ai_action_requests (request_id, argument_hash, account_ids) VALUES ('r2', 'h', '[\"acc-other\"]')"));
  ASSERT_TRUE(tx->run("INSERT INTO assistant_proposals (id, kind, title, source, payload, created_at, account_id) "
                      "VALUES ('p1', 'task', 'T', 'ai', '{}', 'x', 'acc-test')"));
  ASSERT_TRUE(tx->run("DELETE FROM threads WHERE id = 'acc-test/t1'"));
  EXPECT_EQ(*tx->one<std::int64_t>("SELECT count(*) FROM search"), 1);
  // The task outlives its thread; only its link is set to null, as a task is worth keeping without
  // the mail it came from.
  EXPECT_EQ(*tx->one<std::int64_t>("SELECT count(*) FROM tasks WHERE thread_id IS NULL"), 1);
  ASSERT_TRUE(tx->run("DELETE FROM accounts WHERE id = 'acc-test'"));
  // One search row was left after the first delete. Deleting the account removes its remaining
  // thread, and the search row has to go with it.
  EXPECT_EQ(*tx->one<std::int64_t>("SELECT count(*) FROM search"), 0);
  EXPECT_EQ(*tx->one<std::int64_t>("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(*tx->one<std::int64_t>("SELECT count(*) FROM ai_action_requests"), 1);
  // The proposal stays although it names the deleted account, and so does the task.
  EXPECT_EQ(*tx->one<std::int64_t>("SELECT count(*) FROM assistant_proposals"), 1);
  EXPECT_EQ(*tx->one<std::int64_t>("SELECT count(*) FROM tasks"), 1);
}

TEST(StoreOpen, ProposalWorkIdentityCoversOnlyLiveProposalsWithAKey) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  // Passes the insert's result back unasserted, since some of these rows must be refused. The
  // kind, state and key decide whether two proposals collide.
  auto add = [&](const char* id, const char* kind, const char* state, const char* key) {
    return w->run("INSERT INTO assistant_proposals (id, kind, title, source, payload, created_at, state, dedup_key) "
                  "VALUES (?1, ?2, 't', 'ai', '{}', 'x', ?3, ?4)",
                  id, kind, state, key);
  };
  // Approved tasks without a key never collide.
  EXPECT_TRUE(add("a", "task", "approved", ""));
  EXPECT_TRUE(add("b", "task", "approved", ""));
  // One pending proposal per key.
  EXPECT_TRUE(add("c", "draft", "pending", "k1"));
  // The pending draft already has k1. The kind is different here, but the key alone decides, so
  // this is refused as a constraint error.
  auto dup = add("d", "task", "pending", "k1");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(sql::kConstraint));
  // Resolved non-task proposals free the key.
  EXPECT_TRUE(add("e", "draft", "approved", "k1"));
  // An approved task holds its key against a new pending proposal.
  EXPECT_TRUE(add("f", "task", "approved", "k2"));
  // Approval does not free the key of a task, so work already accepted is not proposed a second
  // time.
  EXPECT_FALSE(add("g", "task", "pending", "k2"));
  // A rejected proposal does not claim its key, so it can stand beside the approved task that has
  // k2.
  EXPECT_TRUE(add("h", "task", "rejected", "k2"));
}

}  // namespace

namespace {

TEST(StoreJson, EmptyListsAreWrittenAsEmptyArrays) {
  // Readers of the JSON can rely on getting a list, never null, when there is nothing in it.
  EXPECT_EQ(toJSON(std::vector<std::string>{}), "[]");
  EXPECT_EQ(toJSON(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]");
}

}  // namespace

namespace {

// Asking again for the writer from the thread that holds it would wait forever; it ends the
// process with a message instead.
TEST(StoreOpenDeathTest, WriterAskedForAgainByItsHolderIsFatal) {
  // In this style the test program is started anew for the dying part instead of being forked,
  // which is the more reliable way for tests that involve threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  // The statement runs in a child process, so this one lives on and can go on to the second half.
  // The text is matched against what the child writes to its error output.
  EXPECT_DEATH(
      {
        auto tx = (*s)->begin();
        // The dying process ran the test again from its start, in a folder of its own that no
        // destructor will remove; the open files outlive their names.
        std::filesystem::remove_all(dir.path);
        auto again = (*s)->writer();
      },
      "writer connection was asked for again");
  // Another thread waits its turn instead.
  auto tx = (*s)->begin();
  ASSERT_TRUE(tx);
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto w = (*s)->writer();
    got = true;
  });
  // This holds whether or not the other thread has reached its request yet, so the check does not
  // depend on timing.
  EXPECT_FALSE(got.load());  // it cannot have the writer while this transaction holds it
  // After the rollback, moving the transaction into the short block destroys it there, which gives
  // up the writer. Joining while still holding it would wait forever.
  tx->rollback();
  { auto end = std::move(*tx); }
  other.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
