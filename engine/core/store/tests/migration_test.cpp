// Schema versions: a new file ends at the golden schema, older files are brought to it, a failing
// migration leaves no trace, a newer file is left alone, and the attachment-name rebuild.
#include "core/mime/message_fingerprint.hpp"
#include "core/mime/short_digest.hpp"
#include "core/store/schema.hpp"
#include "core/store/tests/test_support.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// Writes the schema as text in two parts: the SQL of each object as SQLite stores it, then the
// columns of each table. Sorting by type and name keeps the order of creation out of the
// comparison. Indexes that SQLite makes by itself have no SQL, hence the coalesce.
std::string dumpSchema(sql::Db& db) {
  std::string out;
  auto st = db.query("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(st);
  std::vector<std::string> tables;
  for (auto row = st->step(); row && *row; row = st->step()) {
    out += fmt::format("{} {} on {}\n{}\n\n", st->text(0), st->text(1), st->text(2), st->text(3));
    // Table names are collected here and their columns read afterwards, once the first statement
    // has run to its end.
    if (st->text(0) == "table") tables.push_back(st->text(1));
  }
  for (const auto& t : tables) {
    out += fmt::format("columns of {}\n", t);
    // "notnull" is quoted because SQLite also knows it as a keyword. A column without a default is
    // printed as NULL.
    auto cols = db.query("SELECT cid, name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk FROM pragma_table_info(?1)", t);
    EXPECT_TRUE(cols);
    for (auto row = cols->step(); row && *row; row = cols->step())
      out += fmt::format("  {} {} {} notnull={} default={} pk={}\n", cols->int64(0), cols->text(1), cols->text(2),
                         cols->int64(3), cols->text(4), cols->int64(5));
  }
  return out;
}

// Compares a freshly created store with the schema text kept beside the tests, so any change of
// the schema has to show up in that text as well.
TEST(Migrations, NewDatabaseMatchesTheGoldenSchema) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  std::string actual = dumpSchema(w.db());
  std::string golden = readFile(STORE_TEST_GOLDEN);
  // Only a difference writes the file, which can then be compared with the golden one. Binary mode
  // keeps the line endings as they are.
  if (actual != golden) std::ofstream(STORE_TEST_ACTUAL, std::ios::binary) << actual;
  EXPECT_EQ(actual, golden) << "schema differs; the actual schema was written to " << STORE_TEST_ACTUAL;
}

// Builds a database at each listed version, opens it as a store and expects the same schema text a
// new store has. A migration that leaves a column in another place or with another default fails
// here, even if queries would not notice.
TEST(Migrations, EarlierVersionsReachTheNewestSchema) {
  TempDir goldenDir;
  auto fresh = OpenEncryptedStore(goldenDir.db(), randomKey());
  ASSERT_TRUE(fresh);
  // The writer handle is a temporary and is given back at the end of this statement.
  std::string expected = dumpSchema((*fresh)->writer().db());

  // The further back a version lies, the more migrations run in one opening; from 30 only the last
  // ones are left. A new migration is covered by each entry below its number.
  for (int from : {0, 1, 5, 9, 13, 17, 18, 19, 20, 21, 22, 23, 27, 28, 29, 30}) {
    TempDir dir;
    auto key = randomKey();
    // Closed at once, so the store opens a file that no other connection holds. The key must be
    // the same one.
    databaseAtVersion(dir.db(), key, from).close();
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << from << ": " << s.error().text();
    auto w = (*s)->writer();
    EXPECT_EQ(count(w, "PRAGMA user_version"), kSchemaVersion) << from;
    EXPECT_EQ(dumpSchema(w.db()), expected) << "from version " << from;
    // The settings table holds a single row, which the upgrade must neither lose nor insert twice.
    EXPECT_EQ(count(w, "SELECT count(*) FROM mcp_settings"), 1) << from;
  }
}

// Crossing version 6 removes the mail of the synchronising account, which can be fetched again,
// and leaves the demo account's mail, which has no server to come back from.
TEST(Migrations, SynchronisedMailIsDroppedForReimportAtVersionSix) {
  TempDir dir;
  auto key = randomKey();
  {
    // The braces end this connection before the store opens the file.
    auto db = databaseAtVersion(dir.db(), key, 5);
    // Both accounts get one thread with one message, so the provider is what tells them apart. The
    // two folders both carry a status and a modseq: the one with a path must lose them, the one
    // without must keep them.
    ASSERT_TRUE(db.exec(R"sql(
      INSERT INTO accounts (id, name, email, provider, color, position) VALUES
        ('acc-imap', 'I', 'i@example.com', 'imap', '#000', 0), ('acc-demo', 'D', 'd@example.com', 'demo', '#000', 1);
      INSERT INTO mailboxes (id, account_id, name, position, path, status, modseq) VALUES
        ('acc-imap/INBOX', 'acc-imap', 'Inbox', 0, 'INBOX', 'MESSAGES 3', 77),
        ('acc-imap:starred', 'acc-imap', 'Starred', 1, NULL, 'kept', 5);
      INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) VALUES
        ('acc-imap/t', 'acc-imap', 's', '', '[]', 'd', 0), ('acc-demo/t', 'acc-demo', 's', '', '[]', 'd', 0);
      INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) VALUES
        ('acc-imap/m', 'acc-imap/t', '{}', '[]', '[]', 'd', 'b', '[]'), ('acc-demo/m', 'acc-demo/t', '{}', '[]', '[]', 'd', 'b', '[]');
      INSERT INTO search (rowid, subject, people, body) SELECT doc, 's', 'p', 'b' FROM threads;
      INSERT INTO message_locations (mailbox_id, uid, message_id) VALUES ('acc-imap/INBOX', 1, 'acc-imap/m');
      INSERT INTO pending_changes (account_id, thread_id, kind, value) VALUES ('acc-imap', 'acc-imap/t', 'seen', '1');
    )sql"));
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "SELECT count(*) FROM threads WHERE account_id = 'acc-imap'"), 0);
  EXPECT_EQ(count(w, "SELECT count(*) FROM threads WHERE account_id = 'acc-demo'"), 1);
  // The one left is acc-demo/m.
  EXPECT_EQ(count(w, "SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count(w, "SELECT count(*) FROM message_locations"), 0);
  // A full-text table takes no part in foreign keys, so the search row of a dropped thread has to
  // be deleted explicitly. Both threads had one; a count of 2 would mean a row pointing at
  // nothing.
  EXPECT_EQ(count(w, "SELECT count(*) FROM search"), 1);
  // The queued change named a thread that is gone, so it goes too.
  EXPECT_EQ(count(w, "SELECT count(*) FROM pending_changes"), 0);
  // A status that was kept would make the folder look already read, and the dropped mail would not
  // be fetched again.
  EXPECT_EQ(count(w, "SELECT count(*) FROM mailboxes WHERE id = 'acc-imap/INBOX' AND status = '' AND modseq = 0"), 1);
  // The starred folder has no path on the server, so there is nothing to read again.
  EXPECT_EQ(count(w, "SELECT count(*) FROM mailboxes WHERE id = 'acc-imap:starred' AND status = 'kept' AND modseq = 5"), 1);
}

// Runs one more migration than the engine has, whose first two statements succeed and whose third
// fails. The new table and the new column must both vanish, which takes one transaction around the
// whole step, version number included.
TEST(Migrations, AFailingMigrationLeavesNoTrace) {
  TempDir dir;
  auto s = OpenEncryptedStore(dir.db(), randomKey());
  ASSERT_TRUE(s) << s.error().text();
  // A copy of the list, so that a step can be added without touching the engine's own. The store
  // is already at kSchemaVersion, so the added step is the one left to run.
  std::vector<std::string_view> list(schema::migrations().begin(), schema::migrations().end());
  list.push_back("CREATE TABLE extra (a TEXT); ALTER TABLE accounts ADD COLUMN extra TEXT; INSERT INTO missing VALUES (1);");
  auto r = (*s)->migrateWith(list, kSchemaVersion + 1);
  ASSERT_FALSE(r);
  // The error names the step by its number, counted from 1, followed by SQLite's own message.
  EXPECT_EQ(r.error().text(), fmt::format("migration {}: no such table: missing", kSchemaVersion + 1));
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(count(w, "SELECT count(*) FROM sqlite_master WHERE name = 'extra'"), 0);
  EXPECT_EQ(count(w, "SELECT count(*) FROM pragma_table_info('accounts') WHERE name = 'extra'"), 0);
  // A transaction left open would hold the write lock and swallow whatever is written next on this
  // connection.
  EXPECT_FALSE(w->inTransaction());
}

// Gives a file a version one above the newest known and expects opening to fail with both numbers
// in the message, without a byte of the file changing.
TEST(Migrations, NewerSchemaIsRefusedAndLeftUntouched) {
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, kSchemaVersion);
    // The checkpoint moves the raised version from the log into the main file. Otherwise the bytes
    // read below would lack it, and a later checkpoint could change the file without the store
    // having written anything.
    ASSERT_TRUE(db.exec(fmt::format("PRAGMA user_version = {}; PRAGMA wal_checkpoint(TRUNCATE);", kSchemaVersion + 1)));
  }
  std::string before = readFile(dir.db());
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), fmt::format("database schema {} is newer than this engine understands ({}); update Velmora",
                                          kSchemaVersion + 1, kSchemaVersion));
  // Compares the bytes of the whole file, so even a harmless looking write during the refused
  // opening would show.
  EXPECT_EQ(readFile(dir.db()), before);
}

// Starts at version 17 with search rows whose body is the word "old", so that a rebuilt row can be
// told from one left alone.
TEST(Migrations, AtVersionSeventeenOnlyTheRebuildAndTheMarkerRun) {
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, 17);
    ASSERT_TRUE(db.exec("INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('a', 'A', 'a@x', 'demo', '#000', 0)"));
    // 20 threads with attachments (more than one batch) and one without.
    for (int i = 0; i < 21; ++i) {
      // Thread 20, the last, is the one without attachments.
      bool with = i < 20;
      ASSERT_TRUE(db.run("INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) "
                         "VALUES (?1, 'a', 's', '', '[]', 'd', ?2)",
                         fmt::format("a/t{}", i), with));
      // Taken before the messages are inserted, because each insert replaces the last row id. It
      // is the thread's doc, under which its search row must be stored.
      auto doc = db.lastInsertRowid();
      // The dates "1" and "2" put message a before message b; only a carries files.
      ASSERT_TRUE(db.run("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) "
                         "VALUES (?1, ?2, '{}', '[]', '[]', '1', ?3, ?4)",
                         fmt::format("a/m{}a", i), fmt::format("a/t{}", i), fmt::format("first{}", i),
                         with ? std::string(R"([{"name":"report.pdf","size":1},{"name":"photo.png","size":2}])") : "[]"));
      // The second message has no files, yet its body must be in the rebuilt text, which is made
      // from the whole thread and not just from the message with attachments.
      ASSERT_TRUE(db.run("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) "
                         "VALUES (?1, ?2, '{}', '[]', '[]', '2', ?3, '[]')",
                         fmt::format("a/m{}b", i), fmt::format("a/t{}", i), fmt::format("second{}", i)));
      ASSERT_TRUE(db.run("INSERT INTO search (rowid, subject, people, body) VALUES (?1, 's', 'p', 'old')", doc));
    }
    // A marker table shows whether any earlier migration ran again.
    ASSERT_TRUE(db.exec("CREATE TABLE witness (x); DELETE FROM mcp_settings;"));
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  EXPECT_EQ(count(w, "PRAGMA user_version"), kSchemaVersion);
  // The row was deleted above, so a count of 1 would come from an earlier migration inserting it
  // anew.
  EXPECT_EQ(count(w, "SELECT count(*) FROM mcp_settings"), 0) << "migration 12 ran again";
  // Thread 19 is the last one with attachments, so it shows that the rebuild went on to its final
  // batch.
  auto body = w->one<std::string>("SELECT body FROM search WHERE rowid = (SELECT doc FROM threads WHERE id = 'a/t19')");
  ASSERT_TRUE(body);
  // The rebuilt text is the bodies, one per line, then the file names with a space between them.
  // The other order is accepted as well, for the messages or for the names.
  bool orderA = *body == "first19\nsecond19\nreport.pdf photo.png";
  bool orderB = body->starts_with("second19\nfirst19\n") || body->ends_with("photo.png report.pdf");
  EXPECT_TRUE(orderA || orderB) << *body;
  EXPECT_EQ(count(w, "SELECT count(*) FROM search WHERE body LIKE '%report.pdf%'"), 20);
  // The thread without attachments keeps its old text: the rebuild leaves such threads alone.
  EXPECT_EQ(count(w, "SELECT count(*) FROM search WHERE body = 'old'"), 1);
  // LIKE above reads the stored text, while MATCH asks the index, so this shows that the words
  // were indexed again too.
  auto found = w->one<std::int64_t>("SELECT count(*) FROM search WHERE search MATCH 'photo'");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 20);
}

// The list counts from 0, so entry 17 is migration 18. As SQL it is a mere comment and changes
// nothing, which is why the text has to stay exactly as it is to be recognised; the length catches
// a stray blank or line break.
TEST(Migrations, TheMarkerIsExactlyMigrationEighteen) {
  auto list = schema::migrations();
  // One migration per version: adding one without raising kSchemaVersion, or the other way round,
  // fails here.
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kSchemaVersion));
  EXPECT_EQ(list[17], "-- rebuild attachment filenames in bounded batches");
  EXPECT_EQ(list[17].size(), 50u);
}

// The folder list each thread carries is filled for existing mail and then follows every change
// of the listings: insert, delete, a folder deleted with its listings, a thread deleted.
TEST(Migrations, ThreadFolderListsFollowTheListings) {
  TempDir dir;
  auto key = randomKey();
  {
    // The folders are created in the order Z, B, M, so a list in order of id cannot come about by
    // the order of insertion or position.
    auto db = databaseAtVersion(dir.db(), key, 19);
    ASSERT_TRUE(db.exec(R"sql(
      INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('a', 'A', 'a@x', 'demo', '#000', 0);
      INSERT INTO mailboxes (id, account_id, name, position) VALUES ('a/Z', 'a', 'Z', 0), ('a/B', 'a', 'B', 1),
        ('a/M', 'a', 'M', 2);
      INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) VALUES
        ('a/t1', 'a', 's', '', '[]', 'd', 0), ('a/t2', 'a', 's', '', '[]', 'd', 0);
      INSERT INTO thread_mailboxes (thread_id, mailbox_id) VALUES ('a/t1', 'a/Z'), ('a/t1', 'a/B');
    )sql"));
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  // Shows both lists side by side. A question mark stands for a failed query, which is different
  // from the empty list [].
  auto lists = [&] {
    auto t1 = w->one<std::string>("SELECT mailbox_ids FROM threads WHERE id = 'a/t1'");
    auto t2 = w->one<std::string>("SELECT mailbox_ids FROM threads WHERE id = 'a/t2'");
    return (t1 ? *t1 : "?") + " " + (t2 ? *t2 : "?");
  };
  // The upgrade filled the lists: t1 was listed in Z, then B, and comes out sorted; t2 had no
  // listing and gets an empty list rather than NULL.
  EXPECT_EQ(lists(), R"(["a/B","a/Z"] [])");
  // One statement adds a row to each of two threads, so the lists must be kept up row by row and
  // not once per statement.
  ASSERT_TRUE(w->exec("INSERT INTO thread_mailboxes (thread_id, mailbox_id) VALUES ('a/t1', 'a/M'), ('a/t2', 'a/Z')"));
  EXPECT_EQ(lists(), R"(["a/B","a/M","a/Z"] ["a/Z"])");
  // The listing exists already and is ignored; the next comparison shows that Z did not enter the
  // list twice.
  ASSERT_TRUE(w->exec("INSERT OR IGNORE INTO thread_mailboxes (thread_id, mailbox_id) VALUES ('a/t2', 'a/Z')"));
  ASSERT_TRUE(w->exec("DELETE FROM thread_mailboxes WHERE thread_id = 'a/t1' AND mailbox_id = 'a/B'"));
  EXPECT_EQ(lists(), R"(["a/M","a/Z"] ["a/Z"])");
  // Moving a listing to another thread touches two lists: M has to leave t1 and enter t2.
  ASSERT_TRUE(w->exec("UPDATE thread_mailboxes SET thread_id = 'a/t2' WHERE thread_id = 'a/t1' AND mailbox_id = 'a/M'"));
  EXPECT_EQ(lists(), R"(["a/Z"] ["a/M","a/Z"])");
  // No listing is deleted directly here. They go with their folder, and both lists must still lose
  // Z.
  ASSERT_TRUE(w->exec("DELETE FROM mailboxes WHERE id = 'a/Z'"));
  EXPECT_EQ(lists(), R"([] ["a/M"])");
  // The last listing, t2 in M, goes with its thread, which leaves the table empty and t1 with [].
  ASSERT_TRUE(w->exec("DELETE FROM threads WHERE id = 'a/t2'"));
  EXPECT_EQ(count(w, "SELECT count(*) FROM thread_mailboxes"), 0);
  EXPECT_EQ(count(w, "SELECT count(*) FROM threads WHERE mailbox_ids = '[]'"), 1);
}

// Folders stored before folders of folders were kept stay as they were, each one a folder that
// holds mail, with their place in the tree and their status.
TEST(Migrations, StoredFoldersStayFoldersThatHoldMail) {
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, 25);
    // Work both holds mail and has a folder below it, the case in which a folder could be mistaken
    // for one that only holds others.
    ASSERT_TRUE(db.exec(R"sql(
      INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('a', 'A', 'a@x', 'imap', '#000', 0);
      INSERT INTO mailboxes (id, account_id, name, role, parent_id, position, path, uid_validity, status) VALUES
        ('a/INBOX', 'a', 'Inbox', 'inbox', NULL, 0, 'INBOX', 7, '7/1/2/0/0'),
        ('a/Work', 'a', 'Work', NULL, NULL, 1, 'Work', 8, '8/0/1/0/0'),
        ('a/Work/Old', 'a', 'Old', NULL, 'a/Work', 2, 'Work/Old', 9, '9/0/1/0/0');
    )sql")) << "fixture";
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto boxes = (*s)->Mailboxes();
  ASSERT_TRUE(boxes) << boxes.error().text();
  std::vector<std::string> rows;
  // One line per folder with its id, name, parent and kind; a dash stands for no parent.
  for (const auto& b : *boxes)
    rows.push_back(fmt::format("{} {} {} {}", b.id, b.name, b.parentId.value_or("-"), b.selectable ? "holds mail" : "holds folders"));
  EXPECT_EQ(rows, (std::vector<std::string>{"a/INBOX Inbox - holds mail", "a/Work Work - holds mail",
                                            "a/Work/Old Old a/Work holds mail"}));
  // Their status stays, so the next pass need not read them again.
  EXPECT_EQ((*s)->MailboxStatus("a/Work/Old").first, "9/0/1/0/0");
}

// Changes queued by an older engine are kept through the rebuild of the queue, ids, attempts and
// bounds included, and from then on no id is given out twice: a new change never takes the id of
// one finished or replaced before it, whichever row was the newest.
TEST(Migrations, QueuedChangesSurviveAndIdsAreNeverGivenAgain) {
  // One way of emptying the queue, with the id the next change must then get.
  struct Case {
    const char* name;
    const char* removed;  // the queued changes gone before the next one is queued
    std::int64_t nextId;
  };
  // The highest id ever given is 9, so the next is 10 in each case. Counting on from the rows
  // still present would give 5 after the newest finished, as only 4 is left, and 1 once the queue
  // is empty.
  for (const Case& c : {Case{"the newest finished", "id = 9", 10}, Case{"every change finished", "1", 10},
                        Case{"an older one finished", "id = 4", 10}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto key = randomKey();
    {
      auto db = databaseAtVersion(dir.db(), key, 23);
      // The gap between 4 and 9 shows whether ids are copied or numbered anew, and the attempts
      // and bounds differ so that mixed up columns would show.
      ASSERT_TRUE(db.exec(R"sql(
        INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('a', 'A', 'a@x', 'imap', '#000', 0);
        INSERT INTO pending_changes (id, account_id, thread_id, kind, value, attempts, upto) VALUES
          (4, 'a', 'a/t1', 'seen', '1', 2, 17), (9, 'a', 'a/t2', 'move', 'archive', 0, 18);
      )sql"));
    }
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
    auto pending = (*s)->PendingChanges("a");
    ASSERT_TRUE(pending) << pending.error().text();
    std::vector<std::string> rows;
    for (const auto& p : *pending)
      rows.push_back(fmt::format("{} {} {} {}={} upto {}", p.ID, p.AccountID, p.ThreadID, p.Kind, p.Value, p.UpTo));
    EXPECT_EQ(rows, (std::vector<std::string>{"4 a a/t1 seen=1 upto 17", "9 a a/t2 move=archive upto 18"}));
    auto w = (*s)->writer();
    // The attempts are not part of the lines compared above, so they are read from the table.
    EXPECT_EQ(count(w, "SELECT attempts FROM pending_changes WHERE id = 4"), 2);
    ASSERT_TRUE(w->exec(fmt::format("DELETE FROM pending_changes WHERE {}", c.removed)));
    ASSERT_TRUE(w->exec("INSERT INTO pending_changes (account_id, thread_id, kind, value) VALUES ('a', 'a/t2', 'move', 'inbox')"));
    // In the last case change 9 is still queued beside the new one; the maximum picks out the new
    // one in all three.
    EXPECT_EQ(count(w, "SELECT max(id) FROM pending_changes"), c.nextId);
  }
}

// The fingerprint the engine kept from migration 27 on: the raw Date, Subject and From text.
std::string rawTextFingerprint(const std::string& date, const std::string& subject, const std::string& from) {
  // Each field starts with a plus sign and ends with a line break, which keeps the three apart
  // before they are hashed. The 8 bytes kept make 16 hex digits.
  return sha256HexPrefix("+" + date + "\n+" + subject + "\n+" + from + "\n", 8);
}

// A store as the engine left it at version 27: a list's copy of a message (the list rewrote its From
// and added a footer, but no tag: a tag alone tells nothing in a store that kept no list headers)
// stored as a second message (its own id, its own conversation, the user's star on it still
// queued), two messages
// written an hour apart under one Message-ID, a copy stored before the message it is a copy of (the
// message had left the server and came back), and a message stored before fingerprints were kept.
TEST(Migrations, CopiesStoredApartBecomeOneMessageWithEveryPlaceAndChange) {
  // Opens a version 27 store holding seven messages, two of which are stored copies of others, and
  // expects five afterwards, with nothing lost that hung on the two. Then it plays the next sync
  // against the result to see that the fingerprints now stored agree with those taken from
  // headers.
  TempDir dir;
  auto key = randomKey();
  const std::string date = "Mon, 14 Dec 2026 10:00:00 +0000";
  // This one and the next differ in the From text alone, which is what had kept the list's copy
  // apart.
  const std::string direct = rawTextFingerprint(date, "Release plan", "Alice Example <alice@example.org>");
  const std::string listed = rawTextFingerprint(date, "Release plan", "Alice Example via dev <dev@lists.test>");
  // This one and the next differ in the Date alone, and those messages must stay apart.
  const std::string first = rawTextFingerprint(date, "Daily report", "Bot <bot@example.org>");
  const std::string second =
      rawTextFingerprint("Mon, 14 Dec 2026 11:00:00 +0000", "Daily report", "Bot <bot@example.org>");
  // What that engine's import stored for the direct copy, read back from a store it wrote.
  ASSERT_EQ(direct, "9f3704b3dd7f5590");
  {
    // The rows are written as SQL because the current store would already join the copies when
    // they are added.
    auto db = databaseAtVersion(dir.db(), key, 27);
    // Numbers in braces stand for fingerprints: 0 direct, 1 listed, 2 first, 3 second, 4 and 5 the
    // list's and the direct copy of "Again"; doubled braces are literal ones. A message stored
    // second under its Message-ID has its fingerprint after a tilde in its id. The copy of "Again"
    // is inserted first and the direct one last, so the message that should keep the plain id is
    // not the one with the lower row id. Neither location of "Release plan" is flagged; its star
    // exists only as a queued change.
    ASSERT_TRUE(db.exec(fmt::format(R"sql(
      INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('acc-imap', 'I', 'me@example.org', 'imap', '#000', 0);
      INSERT INTO mailboxes (id, account_id, name, role, position, path) VALUES
        ('acc-imap/INBOX', 'acc-imap', 'Inbox', 'inbox', 0, 'INBOX'),
        ('acc-imap/Lists/dev', 'acc-imap', 'dev', NULL, 1, 'Lists/dev'),
        ('acc-imap/Archive', 'acc-imap', 'Archive', 'archive', 2, 'Archive');
      INSERT INTO threads (id, account_id, subject, unread, starred, snippet, participants, last_date, has_attachments) VALUES
        ('acc-imap/plan@x', 'acc-imap', 'Release plan', 1, 0, 'The plan.', '[]', '2026-12-14T10:00:00.000Z', 0),
        ('acc-imap/plan@x~{1}', 'acc-imap', 'Release plan', 0, 1, 'The plan.', '[]', '2026-12-14T10:00:00.000Z', 0),
        ('acc-imap/daily@x', 'acc-imap', 'Daily report', 0, 0, 'First run.', '[]', '2026-12-14T10:00:00.000Z', 0),
        ('acc-imap/daily@x~{3}', 'acc-imap', 'Daily report', 0, 0, 'Second run.', '[]', '2026-12-14T11:00:00.000Z', 0),
        ('acc-imap/old@x', 'acc-imap', 'Old', 0, 0, 'Old.', '[]', '2026-12-01T09:00:00.000Z', 0),
        ('acc-imap/again@x', 'acc-imap', 'Again', 0, 0, 'Again.', '[]', '2026-12-14T10:00:00.000Z', 0),
        ('acc-imap/again@x~{4}', 'acc-imap', 'Again', 0, 0, 'Again.', '[]', '2026-12-14T10:00:00.000Z', 0);
      INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments, header_id, subject, fingerprint) VALUES
        ('acc-imap/again@x~{4}', 'acc-imap/again@x~{4}', '{{"name":"Bot via dev","email":"dev@lists.test"}}', '[]', '[]',
         '2026-12-14T10:00:00.000Z', 'Again.', '[]',
         'again@x', 'Again', '{4}');
      INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments, header_id, subject, fingerprint) VALUES
        ('acc-imap/plan@x', 'acc-imap/plan@x', '{{"name":"Alice Example","email":"alice@example.org"}}', '[]', '[]',
         '2026-12-14T10:00:00.000Z', 'The plan.', '[]', 'plan@x', 'Release plan', '{0}'),
        ('acc-imap/old@x', 'acc-imap/old@x', '{{}}', '[]', '[]', '2026-12-01T09:00:00.000Z', 'Old.', '[]', 'old@x', 'Old', ''),
        ('acc-imap/daily@x', 'acc-imap/daily@x', '{{"name":"Bot","email":"bot@example.org"}}', '[]', '[]', '2026-12-14T10:00:00.000Z', 'First run.', '[]',
         'daily@x', 'Daily report', '{2}'),
        ('acc-imap/daily@x~{3}', 'acc-imap/daily@x~{3}', '{{"name":"Bot","email":"bot@example.org"}}', '[]', '[]', '2026-12-14T11:00:00.000Z', 'Second run.', '[]',
         'daily@x', 'Daily report', '{3}'),
        ('acc-imap/plan@x~{1}', 'acc-imap/plan@x~{1}', '{{"name":"Alice Example via dev","email":"dev@lists.test"}}', '[]',
         '[]', '2026-12-14T10:00:00.000Z', 'The plan.' || char(10) || '-- dev mailing list', '[]', 'plan@x',
         'Release plan', '{1}'),
        ('acc-imap/again@x', 'acc-imap/again@x', '{{"name":"Bot","email":"bot@example.org"}}', '[]', '[]', '2026-12-14T10:00:00.000Z', 'Again.', '[]',
         'again@x', 'Again', '{5}');
      INSERT INTO message_refs (ref, message_id) VALUES ('acc-imap/agenda@x', 'acc-imap/plan@x~{1}');
      INSERT INTO thread_mailboxes (thread_id, mailbox_id) VALUES
        ('acc-imap/plan@x', 'acc-imap/INBOX'), ('acc-imap/plan@x~{1}', 'acc-imap/Lists/dev'),
        ('acc-imap/daily@x', 'acc-imap/INBOX'), ('acc-imap/daily@x~{3}', 'acc-imap/INBOX'), ('acc-imap/old@x', 'acc-imap/INBOX'),
        ('acc-imap/again@x', 'acc-imap/INBOX'), ('acc-imap/again@x~{4}', 'acc-imap/Lists/dev');
      INSERT INTO message_locations (mailbox_id, uid, message_id, seen, flagged) VALUES
        ('acc-imap/INBOX', 1, 'acc-imap/plan@x', 0, 0), ('acc-imap/Lists/dev', 7, 'acc-imap/plan@x~{1}', 1, 0),
        ('acc-imap/INBOX', 2, 'acc-imap/daily@x', 1, 0), ('acc-imap/INBOX', 3, 'acc-imap/daily@x~{3}', 1, 0),
        ('acc-imap/INBOX', 4, 'acc-imap/old@x', 1, 0), ('acc-imap/INBOX', 5, 'acc-imap/again@x', 1, 0),
        ('acc-imap/Lists/dev', 8, 'acc-imap/again@x~{4}', 0, 0);
      INSERT INTO search (rowid, subject, people, body) SELECT doc, subject, '', snippet FROM threads;
      INSERT INTO pending_changes (account_id, thread_id, kind, value, upto) VALUES
        ('acc-imap', 'acc-imap/plan@x~{1}', 'flagged', '1', (SELECT rowid FROM messages WHERE id = 'acc-imap/plan@x~{1}')),
        ('acc-imap', 'acc-imap/again@x~{4}', 'seen', '1', (SELECT rowid FROM messages WHERE id = 'acc-imap/again@x~{4}'));
      INSERT INTO unconfirmed_moves (account_id, thread_id) VALUES ('acc-imap', 'acc-imap/plan@x~{1}');
    )sql", direct, listed, first, second, rawTextFingerprint(date, "Again", "Bot via dev <dev@lists.test>"),
                                    rawTextFingerprint(date, "Again", "Bot <bot@example.org>"))));
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  Store& store = **s;
  // Returns the first column of each row as text; the queries join several columns into one where
  // more is needed.
  auto rows = [&](const std::string& sqlText) {
    std::vector<std::string> out;
    auto w = store.writer();
    auto st = w->query(sqlText);
    EXPECT_TRUE(st) << sqlText;
    for (auto row = st->step(); st && row && *row; row = st->step()) out.push_back(st->text(0));
    return out;
  };
  using Rows = std::vector<std::string>;

  // One message under its own Message-ID id, in both folders, with the copy's reference.
  EXPECT_EQ(rows("SELECT id FROM messages ORDER BY id"),
            (Rows{"acc-imap/again@x", "acc-imap/daily@x", "acc-imap/daily@x~" + second, "acc-imap/old@x", "acc-imap/plan@x"}));
  // All seven places are still there with their uids. Only the message they name has changed, for
  // uids 7 and 8 of the list folder.
  EXPECT_EQ(rows("SELECT mailbox_id || ' ' || uid || ' ' || message_id FROM message_locations ORDER BY mailbox_id, uid"),
            (Rows{"acc-imap/INBOX 1 acc-imap/plan@x", "acc-imap/INBOX 2 acc-imap/daily@x",
                  "acc-imap/INBOX 3 acc-imap/daily@x~" + second, "acc-imap/INBOX 4 acc-imap/old@x",
                  "acc-imap/INBOX 5 acc-imap/again@x", "acc-imap/Lists/dev 7 acc-imap/plan@x",
                  "acc-imap/Lists/dev 8 acc-imap/again@x"}));
  // The reference belonged to the copy that is gone and must now hang on the message that stays.
  EXPECT_EQ(rows("SELECT ref || ' ' || message_id FROM message_refs"), Rows{"acc-imap/agenda@x acc-imap/plan@x"});
  // One conversation listed in both folders, starred as the user made it, its queued change and
  // its unanswered move kept and still reaching the message.
  EXPECT_EQ(rows("SELECT id FROM threads ORDER BY id"),
            (Rows{"acc-imap/again@x", "acc-imap/daily@x", "acc-imap/daily@x~" + second, "acc-imap/old@x", "acc-imap/plan@x"}));
  EXPECT_EQ(rows("SELECT mailbox_id FROM thread_mailboxes WHERE thread_id = 'acc-imap/plan@x' ORDER BY mailbox_id"),
            (Rows{"acc-imap/INBOX", "acc-imap/Lists/dev"}));
  // The direct conversation was unread without a star, the list's was read with one. Joined they
  // give 1 and 1: unread if either was, starred if either was.
  EXPECT_EQ(rows("SELECT unread || starred FROM threads WHERE id = 'acc-imap/plan@x'"), Rows{"11"});
  // A queued change reaches messages up to the row id in upto. For "Again" that bound was the row
  // id of the copy, stored first, while the direct message was stored last, so moving the change
  // to the other thread without looking at its bound could leave it reaching nothing.
  EXPECT_EQ(rows("SELECT p.thread_id || ' ' || p.kind || ' ' || (p.upto >= m.rowid) FROM pending_changes p "
                 "JOIN messages m ON m.thread_id = p.thread_id ORDER BY p.id"),
            (Rows{"acc-imap/plan@x flagged 1", "acc-imap/again@x seen 1"}));
  EXPECT_EQ(rows("SELECT thread_id FROM unconfirmed_moves"), Rows{"acc-imap/plan@x"});
  // Seven threads became five, so two search rows must be gone; the next line checks that the five
  // left belong to the threads still there.
  EXPECT_EQ(rows("SELECT count(*) FROM search"), Rows{"5"});
  EXPECT_EQ(rows("SELECT count(*) FROM search s JOIN threads t ON t.doc = s.rowid"), Rows{"5"});
  // The two messages written an hour apart stay two, each with its text; the old message keeps
  // matching any copy.
  EXPECT_EQ(rows("SELECT body FROM messages WHERE header_id = 'daily@x' ORDER BY date"), (Rows{"First run.", "Second run."}));
  // An empty fingerprint is kept empty, not filled from the stored fields.
  EXPECT_EQ(rows("SELECT fingerprint FROM messages WHERE id = 'acc-imap/old@x'"), Rows{""});

  // The next sync finds each copy where it is by its header alone: nothing is fetched again.
  auto header = [](const std::string& when, const std::string& subject) {
    // Builds a fingerprint from Date and Subject alone, with no From field, so it cannot depend on
    // what a list writes there.
    return messageFingerprint("Subject: " + subject + "\r\nDate: Mon, 14 Dec 2026 " + when + " +0000\r\n\r\n");
  };
  // Uid 7 was stored as the list's copy and now has to be recognised as plan@x, under the
  // Message-ID it shares with the direct one.
  auto known = store.AddLocations("acc-imap", "acc-imap/Lists/dev",
                                  {LocationToAdd{7, "plan@x", true, false, header("10:00:00", "Release plan")}});
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, std::vector<bool>{true});
  // The answers come in the order of the entries. The two entries for daily@x have the same
  // Message-ID and subject, and only the hour leads each to its own message.
  known = store.AddLocations("acc-imap", "acc-imap/INBOX",
                             {LocationToAdd{1, "plan@x", false, false, header("10:00:00", "Release plan")},
                              LocationToAdd{2, "daily@x", true, false, header("10:00:00", "Daily report")},
                              LocationToAdd{3, "daily@x", true, false, header("11:00:00", "Daily report")}});
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, (std::vector<bool>{true, true, true}));
  // The same seven rows as before the sync: reporting a place that is already known adds none, and
  // no uid has moved to another message.
  EXPECT_EQ(rows("SELECT mailbox_id || ' ' || uid || ' ' || message_id FROM message_locations ORDER BY mailbox_id, uid"),
            (Rows{"acc-imap/INBOX 1 acc-imap/plan@x", "acc-imap/INBOX 2 acc-imap/daily@x",
                  "acc-imap/INBOX 3 acc-imap/daily@x~" + second, "acc-imap/INBOX 4 acc-imap/old@x",
                  "acc-imap/INBOX 5 acc-imap/again@x", "acc-imap/Lists/dev 7 acc-imap/plan@x",
                  "acc-imap/Lists/dev 8 acc-imap/again@x"}));
}

}  // namespace



namespace {

// Rows stored before a row named the people of the message a reply answers take them from their
// messages: the last that is not a draft, Cc included; a conversation of drafts alone, its last.
TEST(Migrations, StoredRowsNameThePeopleOfTheMessageAReplyAnswers) {
  // Checks what the upgrade fills in for three kinds of thread: one with mail and a later draft,
  // one without messages, and one that is a single draft.
  TempDir dir;
  auto key = randomKey();
  {
    auto db = databaseAtVersion(dir.db(), key, 28);
    // In t1 the newest message, m3, lies in the drafts folder. t2 has no messages at all. The one
    // message of t3 is a draft whose cc is the JSON value null instead of a list.
    ASSERT_TRUE(db.exec(R"sql(
      INSERT INTO accounts (id, name, email, provider, color, position) VALUES ('a', 'A', 'me@x', 'imap', '#000', 0);
      INSERT INTO mailboxes (id, account_id, name, role, position) VALUES ('a/in', 'a', 'Inbox', 'inbox', 0),
        ('a/dr', 'a', 'Drafts', 'drafts', 1);
      INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) VALUES
        ('a/t1', 'a', 's', '', '[]', 'd', 0), ('a/t2', 'a', 's', '', '[]', 'd', 0), ('a/t3', 'a', 's', '', '[]', 'd', 0);
      INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) VALUES
        ('a/m1', 'a/t1', '{"name":"Jack","email":"jack@x"}', '[{"name":"","email":"me@x"},{"name":"Kim","email":"kim@x"}]',
         '[]', '2024-01-01', '', '[]'),
        ('a/m2', 'a/t1', '{"name":"Kim","email":"kim@x"}', '[{"name":"","email":"me@x"}]', '[{"name":"Lee","email":"lee@x"}]',
         '2024-01-02', '', '[]'),
        ('a/m3', 'a/t1', '{"name":"","email":"me@x"}', '[{"name":"Max","email":"max@x"}]', '[]', '2024-01-03', '', '[]'),
        ('a/m4', 'a/t3', '{"name":"","email":"me@x"}', '[{"name":"Max","email":"max@x"}]', 'null', '2024-01-03', '', '[]');
      INSERT INTO message_locations (mailbox_id, uid, message_id) VALUES ('a/in', 1, 'a/m1'), ('a/in', 2, 'a/m2'),
        ('a/dr', 3, 'a/m3'), ('a/dr', 4, 'a/m4');
    )sql"));
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  // A failed query gives its error text, which then shows up in the comparison.
  auto people = [&](const char* thread) {
    auto v = w->one<std::string>(fmt::format("SELECT reply_people FROM threads WHERE id = '{}'", thread));
    return v ? *v : v.error().text();
  };
  // m3 is passed over as a draft, so m2 is the message answered: its sender Kim, its recipient me,
  // then Lee from the Cc. The account's own address stays in, and Max, named only in the draft,
  // does not appear.
  EXPECT_EQ(people("a/t1"),
            R"([{"name":"Kim","email":"kim@x"},{"name":"","email":"me@x"},{"name":"Lee","email":"lee@x"}])");
  // Without messages the thread gets an empty list, not NULL.
  EXPECT_EQ(people("a/t2"), "[]");
  // With nothing but a draft, the draft itself is taken. Its null cc adds nobody and must not make
  // the upgrade fail.
  EXPECT_EQ(people("a/t3"), R"([{"name":"","email":"me@x"},{"name":"Max","email":"max@x"}])");
}

}  // namespace

namespace {

// Stored subjects ending in a bracket were read by an older engine as tagged by a list; their
// fingerprints are taken again, and an upgrade that rewrites that much of the store gives the
// log its space back when it is done: the log does not keep the size of what the upgrade wrote.
TEST(Migrations, StoredSubjectsAreTakenAgainAndTheLogGivesBackTheUpgradesSize) {
  TempDir dir;
  auto key = randomKey();
  // 300 bodies of 16,384 bytes come to 4,915,200 bytes, so rewriting these messages makes the log
  // grow far beyond its usual size.
  const std::string body(16384, 'x');
  constexpr int kMessages = 300;
  const std::string moment = "1797498000";  // Thu, 17 Dec 2026 09:00:00 UTC
  // That engine's fingerprint of "Nightly build [FAILED]": the words without the bracket, which it
  // kept as a tag.
  const std::string older = moment + " " + sha256HexPrefix(":nightly build", 8) + " [" + sha256HexPrefix("failed", 4) + "]";
  {
    // Version 30 is the last one at which the older fingerprints are found in a store.
    auto db = databaseAtVersion(dir.db(), key, 30);
    ASSERT_TRUE(db.exec("INSERT INTO accounts (id, name, email, provider, color, position) "
                        "VALUES ('a', 'A', 'a@x', 'imap', '#000', 0)"));
    // Every message has a Message-ID and a thread of its own, so the fingerprint they share does
    // not make them copies of each other.
    for (int i = 0; i < kMessages; ++i) {
      std::string id = fmt::format("a/build{}@x", i);
      ASSERT_TRUE(db.run("INSERT INTO threads (id, account_id, subject, snippet, participants, last_date, has_attachments) "
                         "VALUES (?1, 'a', 'Nightly build [FAILED]', '', '[]', '2026-12-17T09:00:00.000Z', 0)",
                         id));
      ASSERT_TRUE(db.run("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments, header_id, "
                         "subject, fingerprint) VALUES (?1, ?1, '{}', '[]', '[]', '2026-12-17T09:00:00.000Z', ?2, '[]', ?3, "
                         "'Nightly build [FAILED]', ?4)",
                         id, body, fmt::format("build{}@x", i), older));
    }
    // Empties the log after the fixture's own writes, so what is measured at the end comes from
    // opening the store.
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  const std::string today = messageFingerprint("Subject: Nightly build [FAILED]\r\nDate: Thu, 17 Dec 2026 09:00:00 +0000\r\n\r\n");
  // If the two were equal, the count below would pass without anything having been taken again.
  ASSERT_NE(today, older);
  {
    // The braces give the writer back before the log is measured.
    auto w = (*s)->writer();
    auto taken = w->one<std::int64_t>("SELECT count(*) FROM messages WHERE fingerprint = ?1", today);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, kMessages);
  }
  std::error_code error;
  // Measured while the store is still open, because SQLite removes the log when the last
  // connection closes, and the size would then say nothing.
  auto logSize = std::filesystem::file_size(dir.db() + "-wal", error);
  if (error) logSize = 0;  // no log at all
  // The limit is an eighth of the bodies, 614,400 bytes: room for some later writes, but far less
  // than an upgrade that rewrote all the messages would leave behind.
  EXPECT_LT(logSize, body.size() * kMessages / 8);
}

}  // namespace
