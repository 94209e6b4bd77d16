// The database at rest: no mail text and no SQLite signature in any file, in the log, or in a
// temporary file; a wrong key fails without touching the files; plain SQLite cannot read them.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "core/store/store_connect.hpp"
#include "core/store/store_files.hpp"
#include "core/store/tests/test_support.hpp"
#include "core/store/xts_vfs.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

const std::string kMarker = "quokka-harbour-7719";
const std::string kSignature = std::string("SQLite format 3");

class AtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = dir_.path / "tmp";
    std::filesystem::create_directories(tmp_);
    // Any temporary file SQLite made would land here.
    setenv("SQLITE_TMPDIR", tmp_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SQLITE_TMPDIR");
    unsetenv("TMPDIR");
  }
  void expectNoPlaintext(const char* when) {
    for (const auto& needle : {kMarker, kSignature}) {
      auto hits = filesContaining(dir_.path, needle);
      EXPECT_TRUE(hits.empty()) << when << ": \"" << needle << "\" found in " << (hits.empty() ? "" : hits[0]);
    }
  }
  static void fill(Store& s, int from, int to, const std::string& filler = "") {
    auto tx = s.begin();
    ASSERT_TRUE(tx) << tx.error().text();
    for (int i = from; i < to; ++i) ASSERT_TRUE(insertMail(*tx, i, kMarker, filler));
    auto committed = tx->commit();
    ASSERT_TRUE(committed) << committed.error().text();
  }
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    for (const char* s : {"", "-wal", "-shm"}) out.push_back(readFile(dir_.db() + s));
    return out;
  }

  TempDir dir_;
  std::filesystem::path tmp_;
  std::vector<unsigned char> key_ = randomKey();
};

TEST_F(AtRest, MailTextNeverReachesDiskInTheClear) {
  auto s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  fill(**s, 0, 400);
  ASSERT_TRUE(std::filesystem::file_size(dir_.db() + "-wal") > 0);
  expectNoPlaintext("before checkpoint");

  {
    auto w = (*s)->writer();
    ASSERT_TRUE(w->exec("PRAGMA wal_checkpoint(FULL)"));
  }
  expectNoPlaintext("after checkpoint");

  // Deleting and rewriting pages leaves no clear remnant either.
  {
    auto tx = (*s)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->run("DELETE FROM threads WHERE doc % 2 = 0"));
    ASSERT_TRUE(tx->commit());
  }
  (*s)->close();
  expectNoPlaintext("after close");

  // The data reads back through the store.
  auto again = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(again) << again.error().text();
  auto w = (*again)->writer();
  EXPECT_EQ(count(w, "SELECT count(*) FROM threads"), 200);
  auto hits = w->one<std::int64_t>("SELECT count(*) FROM search WHERE search MATCH ?1", "\"" + kMarker + "\"");
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(*hits, 200);
}

TEST_F(AtRest, LargeSortOnTheReaderMakesNoTemporaryFile) {
  auto s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  std::string filler(3000, 'x');
  fill(**s, 0, 3000, filler);  // about 9 MB of bodies: well past the sorter's spill size
  {
    auto r = (*s)->reader();
    auto st = r->query("SELECT body FROM messages ORDER BY substr(body, 20) || random() DESC");
    ASSERT_TRUE(st) << st.error().text();
    int rows = 0;
    for (;;) {
      auto row = st->step();
      ASSERT_TRUE(row) << row.error().text();
      if (!*row) break;
      ++rows;
    }
    EXPECT_EQ(rows, 3000);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  expectNoPlaintext("after sort");
}

// A connection that would spill to a temporary file fails instead of writing clear pages.
TEST_F(AtRest, TemporaryFilesAreRefusedByThePageStore) {
  {
    auto s = OpenEncryptedStore(dir_.db(), key_);
    ASSERT_TRUE(s) << s.error().text();
    fill(**s, 0, 3000, std::string(3000, 'y'));
  }
  auto db = sql::Db::open(storefiles::databaseUri(dir_.db()), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(storeconn::applyKey(*db, key_));
  ASSERT_TRUE(db->exec("PRAGMA temp_store=FILE; PRAGMA cache_size=10;"));
  auto st = db->query("SELECT body FROM messages ORDER BY substr(body, 20) || random()");
  ASSERT_TRUE(st);
  Status outcome;
  for (;;) {
    auto row = st->step();
    if (!row) {
      outcome = fail(row.error());
      break;
    }
    if (!*row) break;
  }
  EXPECT_FALSE(outcome) << "the sort spilled without an error";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// A writer killed mid-work leaves its log behind: still nothing in the clear, a wrong key is
// refused without changing a byte, and plain SQLite cannot read the file.
TEST_F(AtRest, KilledWriterWrongKeyAndPlainSqlite) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto s = OpenEncryptedStore(dir_.db(), key_);
    if (!s) _exit(2);
    auto tx = (*s)->begin();
    if (!tx) _exit(3);
    for (int i = 0; i < 300; ++i)
      if (!insertMail(*tx, i, kMarker)) _exit(4);
    if (!tx->commit()) _exit(5);
    (void)!write(ready[1], "k", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  ASSERT_TRUE(std::filesystem::exists(dir_.db() + "-wal"));
  ASSERT_GT(std::filesystem::file_size(dir_.db() + "-wal"), 0u);
  expectNoPlaintext("after the writer was killed");

  auto before = snapshot();
  auto wrong = OpenEncryptedStore(dir_.db(), randomKey());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("key"), std::string::npos) << wrong.error().text();
  EXPECT_EQ(snapshot(), before) << "a wrong key changed the files";

  // The plain command-line tool can read nothing, and leaves the database and its log as they
  // were (it must not take the unreadable log for an empty one and delete it).
  std::string dbBefore = readFile(dir_.db()), walBefore = readFile(dir_.db() + "-wal");
  for (const char* sql : {"SELECT count(*) FROM messages;", "PRAGMA wal_checkpoint(TRUNCATE);"}) {
    std::string cmd = fmt::format("sqlite3 '{}' '{}' 2>&1", dir_.db(), sql);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int rc = pclose(p);
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) GTEST_SKIP() << "sqlite3 tool not installed";
    EXPECT_NE(rc, 0) << sql << ": " << out;
    EXPECT_EQ(out.find(kMarker), std::string::npos) << out;
    ASSERT_TRUE(std::filesystem::exists(dir_.db() + "-wal")) << "plain SQLite deleted the log after: " << sql;
    EXPECT_TRUE(readFile(dir_.db()) == dbBefore) << "plain SQLite changed the database: " << sql;
    EXPECT_TRUE(readFile(dir_.db() + "-wal") == walBefore) << "plain SQLite changed the log: " << sql;
  }

  // The right key recovers every committed row.
  auto s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "SELECT count(*) FROM messages"), 300);
  auto ok = w->one<std::string>("PRAGMA integrity_check");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ok");
}

// The log frames of a transaction go to disk together, but never later than its commit: the
// other connection sees every committed row at once, whether or not the commit is synced, for
// transactions smaller and larger than what is gathered at a time, and the rows survive a reopen.
TEST_F(AtRest, EveryCommitReachesTheLogBeforeItIsSeen) {
  auto s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  int stored = 0;
  for (const char* sync : {"FULL", "NORMAL", "OFF"}) {
    {
      auto w = (*s)->writer();
      ASSERT_TRUE(w->exec(std::string("PRAGMA synchronous=") + sync));
    }
    for (int rows : {1, 7, 90, 400}) {
      fill(**s, stored, stored + rows, std::string(700, 'z'));
      stored += rows;
      auto r = (*s)->reader();
      EXPECT_EQ(count(r, "SELECT count(*) FROM messages"), stored) << sync << ", " << rows << " rows";
    }
  }
  {
    auto w = (*s)->writer();
    ASSERT_TRUE(w->exec("PRAGMA synchronous=FULL"));
  }
  expectNoPlaintext("in the log");
  (*s)->close();
  s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "SELECT count(*) FROM messages"), stored);
  auto ok = w->one<std::string>("PRAGMA integrity_check");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ok");
}

// Only 4096-byte pages, only WAL journaling, and no key changes on an open connection.
TEST_F(AtRest, PageStoreRefusesSettingsItCannotHonour) {
  auto s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      {"PRAGMA page_size=8192", false},
      {"PRAGMA page_size=4096", true},
      {"PRAGMA journal_mode=DELETE", false},
      {"PRAGMA journal_mode=WAL", true},
      {"PRAGMA key='secret'", false},
      {"PRAGMA hexkey='00'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(w->exec(c.sql)), c.ok) << c.sql;
  auto mode = w->one<std::string>("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal");
  // Memory-mapped reads would bypass decryption: the page store never offers them.
  auto mapped = w->one<std::int64_t>("PRAGMA mmap_size=268435456");
  ASSERT_TRUE(mapped) << mapped.error().text();
  EXPECT_EQ(*mapped, 0);
}

// Without the key pragma a connection can neither read nor create anything.
TEST_F(AtRest, ConnectionWithoutKeyReadsAndWritesNothing) {
  {
    auto s = OpenEncryptedStore(dir_.db(), key_);
    ASSERT_TRUE(s) << s.error().text();
  }
  auto before = snapshot();
  auto db = sql::Db::open(storefiles::databaseUri(dir_.db()), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_FALSE(db->exec("SELECT count(*) FROM accounts"));
  EXPECT_FALSE(db->exec("CREATE TABLE t(x)"));
  db->close();
  EXPECT_EQ(snapshot(), before);

  TempDir fresh;
  std::filesystem::create_directories(fresh.path / "data");
  auto empty = sql::Db::open(storefiles::databaseUri(fresh.db()), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->exec("CREATE TABLE t(x)"));
}

}  // namespace

namespace {

// Page images in a rollback journal are encrypted too, and a hot journal left by a killed writer
// is replayed through the page store: the interrupted change is undone and the file is sound.
TEST_F(AtRest, RollbackJournalIsEncryptedAndReplayedAfterACrash) {
  ASSERT_TRUE(xts::registerVfs());
  std::filesystem::create_directories(dir_.path / "data");
  std::string uri = storefiles::databaseUri(dir_.db());
  {
    auto db = sql::Db::open(uri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(storeconn::applyKey(*db, key_));
    ASSERT_TRUE(db->exec("PRAGMA temp_store=MEMORY; CREATE TABLE notes (body TEXT)"));
    ASSERT_TRUE(db->exec("BEGIN"));
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(db->run("INSERT INTO notes VALUES (?1)", kMarker + std::string(500, 'n')));
    ASSERT_TRUE(db->exec("COMMIT"));
    auto mode = db->one<std::string>("PRAGMA journal_mode");
    ASSERT_EQ(*mode, "delete");
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto db = sql::Db::open(uri, SQLITE_OPEN_READWRITE);
    if (!db || !storeconn::applyKey(*db, key_)) _exit(2);
    // A tiny cache makes the change spill into the database file before commit.
    if (!db->exec("PRAGMA temp_store=MEMORY; PRAGMA cache_size=2; BEGIN; UPDATE notes SET body = 'overwritten';")) _exit(3);
    (void)!write(ready[1], "k", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(std::filesystem::exists(dir_.db() + "-journal"));
  ASSERT_GT(std::filesystem::file_size(dir_.db() + "-journal"), 4096u * 4);
  expectNoPlaintext("with a hot journal");

  auto db = sql::Db::open(uri, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(storeconn::applyKey(*db, key_));
  auto check = db->one<std::string>("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_EQ(*check, "ok");
  auto kept = db->one<std::int64_t>("SELECT count(*) FROM notes WHERE body LIKE ?1", kMarker + "%");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 500);
}

}  // namespace

namespace {

// A transaction larger than the page cache spills pages into the log before it commits and then
// rewrites those frames in place; the log must read back exactly, before and after a checkpoint.
TEST_F(AtRest, TransactionLargerThanTheCacheRewritesLogFrames) {
  auto s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  {
    auto w = (*s)->writer();
    ASSERT_TRUE(w->exec("PRAGMA cache_size=16"));
  }
  {
    auto tx = (*s)->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(insertMail(*tx, i, kMarker, std::string(1500, 'q')));
    ASSERT_TRUE(tx->run("UPDATE messages SET body = body || ' revised'"));
    ASSERT_TRUE(tx->run("UPDATE search SET body = body || ' revised'"));
    ASSERT_TRUE(tx->commit());
  }
  auto verify = [&](const char* when) {
    auto w = (*s)->writer();
    auto check = w->one<std::string>("PRAGMA integrity_check");
    ASSERT_TRUE(check) << when << ": " << check.error().text();
    EXPECT_EQ(*check, "ok") << when;
    EXPECT_EQ(count(w, "SELECT count(*) FROM messages WHERE body LIKE '% revised'"), 1500) << when;
    auto hits = w->one<std::int64_t>("SELECT count(*) FROM search WHERE search MATCH 'revised'");
    ASSERT_TRUE(hits) << when;
    EXPECT_EQ(*hits, 1500) << when;
  };
  verify("in the log");
  expectNoPlaintext("in the log");
  {
    auto w = (*s)->writer();
    ASSERT_TRUE(w->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  verify("after checkpoint");
  (*s)->close();
  s = OpenEncryptedStore(dir_.db(), key_);
  ASSERT_TRUE(s) << s.error().text();
  verify("after reopening");
}

}  // namespace
