/*
 * Runs the mail queries directly on a bare SQLite connection, with the tables created here and not
 * by the store. Each database test starts from an empty in-memory database, fills it with the demo
 * mail through seed, then checks row counts or the thread ids a view returns. Views are chosen by
 * account, by a key that is either a general name such as "inbox" or a mailbox id, and by optional
 * search words. The last test needs no database: it checks how typed words become an FTS5 query.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>

#include "core/store/fts_query.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/sql_rows.hpp"

using namespace velmora;

namespace {

const char* const kSchema = R"sql(
PRAGMA foreign_keys=ON;
CREATE TABLE accounts (id TEXT PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL, provider TEXT NOT NULL,
  color TEXT NOT NULL, position INTEGER NOT NULL, username TEXT NOT NULL DEFAULT '', imap TEXT NOT NULL DEFAULT '{}',
  smtp TEXT NOT NULL DEFAULT '{}', auth_type TEXT NOT NULL DEFAULT '');
CREATE TABLE mailboxes (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL, role TEXT, parent_id TEXT REFERENCES mailboxes(id) ON DELETE CASCADE, position INTEGER NOT NULL,
  path TEXT, uid_validity INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT '', modseq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE threads (doc INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, subject TEXT NOT NULL,
  unread INTEGER NOT NULL DEFAULT 0, starred INTEGER NOT NULL DEFAULT 0, snippet TEXT NOT NULL,
  participants TEXT NOT NULL, last_date TEXT NOT NULL, has_attachments INTEGER NOT NULL);
CREATE INDEX threads_last_date ON threads(last_date);
CREATE TABLE thread_mailboxes (thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE, PRIMARY KEY (thread_id, mailbox_id));
CREATE INDEX thread_mailboxes_mailbox ON thread_mailboxes(mailbox_id);
CREATE TABLE messages (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  sender TEXT NOT NULL, recipients TEXT NOT NULL, cc TEXT NOT NULL, date TEXT NOT NULL, body TEXT NOT NULL,
  attachments TEXT NOT NULL, header_id TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL DEFAULT '',
  html TEXT NOT NULL DEFAULT '');
CREATE INDEX messages_thread ON messages(thread_id, date);
CREATE VIRTUAL TABLE search USING fts5(subject, people, body);
CREATE TRIGGER threads_search_cleanup AFTER DELETE ON threads BEGIN DELETE FROM search WHERE rowid = old.doc; END;
CREATE TABLE message_locations (mailbox_id TEXT NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL, message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  seen INTEGER NOT NULL DEFAULT 1, flagged INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (mailbox_id, uid));
)sql";

class MailSql : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  void TearDown() override { sqlite3_close(db); }
  std::int64_t count(const char* sql) {
    auto st = sqlrows::Stmt::prepare(db, sql);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->integer(0);
  }
  // A failing query is reported as a test failure here and then yields an empty list. A caller
  // that expects no rows therefore cannot mistake an error for an empty view.
  std::vector<std::string> ids(const std::string& account, const std::string& key, const std::string& q = "") {
    auto list = mailsql::threads(db, account, key, q);
    EXPECT_TRUE(list) << (list ? "" : list.error().text());
    std::vector<std::string> out;
    if (list)
      for (auto& t : *list) out.push_back(t.id);
    return out;
  }
  sqlite3* db = nullptr;
};

}  // namespace

TEST_F(MailSql, SeedingGivesTheDemoCountsAndIsDoneOnce) {
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(mailsql::seed(db, now));
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 18);
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 7);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 11);
  EXPECT_EQ(count("SELECT count(*) FROM search"), 7);
  auto newest = sqlrows::Stmt::prepare(db, "SELECT max(date) FROM messages");
  ASSERT_TRUE(newest && *newest->step());
  // Seeded dates are counted back from the now passed in, the newest by 35 minutes, so the test
  // keeps its own now to compare with. Taking max over a text column works because the stored time
  // text sorts in time order.
  EXPECT_EQ(newest->text(0), mailsql::timeText(now - std::chrono::minutes(35)));
  // Seeding a filled database must succeed and add nothing: still 7 threads, not 14.
  ASSERT_TRUE(mailsql::seed(db, now));
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 7);
}

TEST_F(MailSql, Views) {
  ASSERT_TRUE(mailsql::seed(db, std::chrono::system_clock::now()));
  // Six of the seven seeded threads, in list order. t6 is absent because it is in the sent folder,
  // as the a1-sent view below shows.
  EXPECT_EQ(ids("all", "inbox"), (std::vector<std::string>{"t1", "t2", "t4", "t7", "t3", "t5"}));
  EXPECT_EQ(ids("all", "unread"), (std::vector<std::string>{"t1", "t4", "t3"}));
  EXPECT_EQ(ids("a1", "unread"), (std::vector<std::string>{"t3"}));
  EXPECT_EQ(ids("all", "starred"), (std::vector<std::string>{"t2", "t4"}));
  EXPECT_EQ(ids("a1", "a1-starred"), (std::vector<std::string>{"t2"}));
  EXPECT_EQ(ids("a1", "a1-sent"), (std::vector<std::string>{"t6"}));
  // An empty key selects nothing; it does not fall back to all mail, and it is not an error.
  EXPECT_TRUE(ids("all", "").empty());
  // The mailbox belongs to the other account, which must give kItemNotFound and not an empty list.
  // The query is called directly because ids would count the error as a failure.
  auto other = mailsql::threads(db, "a1", "a2-inbox", "");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(kItemNotFound));
  EXPECT_EQ(ids("all", "inbox", "porto"), (std::vector<std::string>{"t2"}));
  // Both words have to match, and each may be just the start of a word, so "numb" is enough to
  // find a longer one.
  EXPECT_EQ(ids("all", "inbox", "onboard numb"), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(ids("all", "inbox", "  \t "), ids("all", "inbox"));
}

// Quoting turns each word into a plain FTS5 string, so nothing a user types can act as query
// syntax, and the star after it makes it match as a prefix.
TEST(FtsQuery, QuotesEveryWordAsAPrefixTerm) {
  EXPECT_EQ(ftsQuery(""), "");
  EXPECT_EQ(ftsQuery(" \t\n "), "");
  EXPECT_EQ(ftsQuery("roadmap"), "\"roadmap\"*");
  EXPECT_EQ(ftsQuery("  two\twords "), "\"two\"* \"words\"*");
  // A quote inside a word is doubled, as FTS5 strings require: "hi" with its quotes becomes three
  // quotes, hi, three quotes, then the star.
  EXPECT_EQ(ftsQuery("say \"hi\""), "\"say\"* \"\"\"hi\"\"\"*");
  // A no-break space (C2 A0 in UTF-8) separates words too. The literal is split because b is a hex
  // digit and would otherwise be read as part of the escape.
  EXPECT_EQ(ftsQuery("a\xC2\xA0" "b"), "\"a\"* \"b\"*");
  // OR and a leading minus have a meaning in FTS5 when bare; quoted, they are searched for as
  // ordinary text.
  EXPECT_EQ(ftsQuery("Zoë OR -x"), "\"Zoë\"* \"OR\"* \"-x\"*");
}
