// A connection keeps compiled statements for reuse: a kept statement is never shared by two
// callers at once, and never brings a caller the values or the position of its last use.
#include <gtest/gtest.h>

#include "core/store/mail_sql.hpp"
#include "core/store/sqlite.hpp"

namespace velmora {
namespace {

// Cases that repeat this text ask for the same kept statement, so a leftover value or read
// position shows up as a wrong list of rows.
constexpr std::string_view kAbove = "SELECT v FROM t WHERE v > ? ORDER BY v";

class KeptStatements : public ::testing::Test {
 protected:
  // Table t holds 1 to 4, so a bound value v must give exactly the numbers above v. The CHECK on u
  // is there to make an insert fail while it runs, after it has compiled.
  void SetUp() override {
    auto opened = sql::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3), (4); "
                        "CREATE TABLE u (x INTEGER CHECK (x < 3));"));
  }
  // perRow runs while the statement is still between two rows, which lets a case start another
  // read of the same text inside an open one.
  std::vector<std::int64_t> above(mailsql::Queries& q, std::int64_t v, const std::function<void()>& perRow = {}) {
    std::vector<std::int64_t> out;
    auto ok = mailsql::eachRow(q.query(kAbove, v), [&](sql::Stmt& row) {
      out.push_back(row.int64(0));
      if (perRow) perRow();
    });
    EXPECT_TRUE(ok);
    return out;
  }
  sql::Db db;
};

TEST_F(KeptStatements, EachCallerHasItsOwnStatementAndItsOwnValues) {
  using Rows = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    std::function<Rows()> run;
    Rows expected;
  };
  for (const auto& c : std::vector<Case>{
           {"the same text read inside an open read",
            [&] {
              mailsql::Queries outer(db);
              // For each outer row the inner read binds 2 and must get 3, the first value above
              // it. If both shared one statement, the inner read would rebind and move the outer
              // one, and the outer list would no longer be 1 to 4.
              return above(outer, 0, [&] { EXPECT_EQ(db.one<std::int64_t>(kAbove, 2).value_or(-1), 3); });
            },
            {1, 2, 3, 4}},
           {"a second unit of work inside the first",
            [&] {
              mailsql::Queries outer(db);
              return above(outer, 1, [&] {
                mailsql::Queries inner(db);
                EXPECT_EQ(above(inner, 3), Rows{4});
              });
            },
            {2, 3, 4}},
           {"a statement left mid-read comes back from its start",
            [&] {
              {
                // The inner block ends first's lifetime after a single step, with rows still
                // unread. Binding 2 afterwards must give 3 and 4 from the start, not the rest of
                // the earlier read.
                mailsql::Queries first(db);
                auto st = first.query(kAbove, 0);
                EXPECT_TRUE(st && (*st)->step().value_or(false));
              }
              mailsql::Queries second(db);
              return above(second, 2);
            },
            {3, 4}},
           {"a value bound last time is not kept",
            [&] {
              (void)db.maybe<std::int64_t>("SELECT v FROM t WHERE v = ?", 3);
              return Rows{db.one<std::int64_t>("SELECT COUNT(*) FROM t WHERE v = ?", 9).value_or(-1)};
            },
            {0}},
           {"a failed run leaves the statement reusable",
            [&] {
              // 5 breaks the CHECK (x < 3), so this run fails. The same text with 1 must then
              // succeed, and the count of 1 shows that the failed run left no row behind.
              EXPECT_FALSE(db.run("INSERT INTO u VALUES (?)", 5));
              EXPECT_TRUE(db.run("INSERT INTO u VALUES (?)", 1));
              return Rows{db.one<std::int64_t>("SELECT COUNT(*) FROM u").value_or(-1)};
            },
            {1}},
           {"kept statements forgotten are compiled again",
            [&] {
              mailsql::Queries q(db);
              (void)above(q, 0);
              // q stays open across the forgetting, so its next read has to work although the
              // statement it used before is no longer kept.
              db.forgetKept();
              return above(q, 3);
            },
            {4}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

}  // namespace
}  // namespace velmora
