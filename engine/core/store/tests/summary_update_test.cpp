// A thread's list row and search row are brought up to date from the stored rows and the
// messages that arrived, when that gives what a rebuild from every message gives; otherwise the
// thread is rebuilt. After each batch the rows must equal a full rebuild, byte for byte.
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

class SummaryUpdateTest : public MailStoreTest {
 protected:
  std::vector<std::string> rows(const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& q : {
             "SELECT subject || '|' || snippet || '|' || participants || '|' || last_date || '|' || has_attachments "
             "|| '|' || reply_people FROM threads WHERE id = '{0}'",
             "SELECT s.subject || '|' || s.people || '|' || s.body FROM threads t JOIN search s ON s.rowid = t.doc "
             "WHERE t.id = '{0}'",
         })
      for (auto& r : column(fmt::format(fmt::runtime(q), thread))) out.push_back(std::move(r));
    return out;
  }
  // The rows as a rebuild from all of the thread's messages makes them.
  std::vector<std::string> rebuilt(const std::string& thread) {
    {
      auto tx = store->begin();
      EXPECT_TRUE(tx);
      auto exact = store->refreshThread(*tx, thread);
      EXPECT_TRUE(exact) << exact.error().text();
      // Rolled back: the rows the import wrote stay for the next batch.
      auto got = rowsIn(*tx, thread);
      return got;
    }
  }
  std::vector<std::string> rowsIn(Tx& tx, const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& q : {
             "SELECT subject || '|' || snippet || '|' || participants || '|' || last_date || '|' || has_attachments "
             "|| '|' || reply_people FROM threads WHERE id = ?",
             "SELECT s.subject || '|' || s.people || '|' || s.body FROM threads t JOIN search s ON s.rowid = t.doc "
             "WHERE t.id = ?",
         }) {
      auto v = tx->one<std::string>(q, thread);
      EXPECT_TRUE(v) << v.error().text();
      if (v) out.push_back(*v);
    }
    return out;
  }
};

TEST_F(SummaryUpdateTest, EveryBatchLeavesTheRowsARebuildWouldWrite) {
  struct Batch {
    const char* name;
    std::vector<MessageShape> messages;
  };
  const std::vector<std::string> root = {"r0@x"};
  std::vector<Batch> batches{
      {"the first message, without a subject", {{.id = "r0@x", .subject = "", .minute = 10, .body = "budget draft"}}},
      {"a later reply from the account itself, with the first subject",
       {{.id = "r1@x", .refs = root, .subject = "Budget", .minute = 12, .from = kMe, .to = {"bob@example.com"},
         .body = "review please"}}},
      {"two replies in one batch, the later one first, one with the same date as the latest stored",
       {{.id = "r3@x", .refs = root, .subject = "Re: Budget", .minute = 20, .from = "carol@example.com",
         .cc = {"dave@example.com"}, .body = "numbers attached", .files = {{"q3.xlsx", "cells"}}},
        {.id = "r2@x", .refs = root, .subject = "Re: Budget", .minute = 12, .from = "bob@example.com",
         .body = "looks fine"}}},
      {"a message dated before the latest: the thread is rebuilt",
       {{.id = "r4@x", .refs = root, .subject = "Early", .minute = 11, .from = "erin@example.com",
         .body = "forgotten note"}}},
      {"a copy of a known message only", {{.id = "r1@x", .refs = root, .subject = "Budget", .minute = 12}}},
      {"a reply that brings another thread along",
       {{.id = "o0@x", .subject = "Other", .minute = 30, .from = "fay@example.com", .body = "separate"},
        {.id = "r5@x", .refs = {"r0@x", "o0@x"}, .subject = "Joined", .minute = 31, .body = "both threads"}}},
  };
  std::uint32_t uid = 1;
  std::string thread;
  for (const auto& b : batches) {
    SCOPED_TRACE(b.name);
    std::vector<incomingMessage> in;
    for (const auto& m : b.messages) in.push_back(incoming(m, kAcc, box(kAcc, "INBOX"), uid++));
    auto done = store->addMessages(in);
    ASSERT_TRUE(done) << done.error().text();
    thread = done->back().threadId;
    EXPECT_EQ(rows(thread), rebuilt(thread));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);
  // Words from different messages of the conversation still find it together.
  auto found = store->Threads("all", "inbox", "forgotten numbers");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, thread);
  auto people = store->Threads("all", "inbox", "dave q3");
  ASSERT_TRUE(people) << people.error().text();
  EXPECT_EQ(people->size(), 1u);
}

// A row names everyone on the message a reply answers, Cc included: the last message that is not a
// draft, so that a row's menu offers Reply All as the reader does, whatever earlier messages held.
TEST_F(SummaryUpdateTest, TheRowNamesEveryoneOnTheMessageAReplyAnswers) {
  struct Batch {
    const char* name;
    MessageShape message;
    std::string mailbox;
    std::string want;
  };
  const std::vector<std::string> root = {"b0@x"};
  const std::string jackToMeAndKim =
      R"([{"name":"jack","email":"jack@example.com"},{"name":"me@example.com","email":"me@example.com"},)"
      R"({"name":"kim@example.com","email":"kim@example.com"}])";
  const std::string kimToMe =
      R"([{"name":"kim","email":"kim@example.com"},{"name":"me@example.com","email":"me@example.com"}])";
  std::vector<Batch> batches{
      {"a message to the user with two people in Cc",
       {.id = "c0@x", .subject = "Two in Cc", .from = "ann@example.com",
        .cc = {"bob@example.com", "cat@example.com"}},
       "INBOX",
       R"([{"name":"ann","email":"ann@example.com"},{"name":"me@example.com","email":"me@example.com"},)"
       R"({"name":"bob@example.com","email":"bob@example.com"},{"name":"cat@example.com","email":"cat@example.com"}])"},
      {"Jack to the user and Kim",
       {.id = "b0@x", .subject = "Budget", .minute = 10, .from = "jack@example.com", .to = {kMe, "kim@example.com"}},
       "INBOX", jackToMeAndKim},
      {"then Kim to the user alone: the row follows the last message",
       {.id = "b1@x", .refs = root, .subject = "Re: Budget", .minute = 20, .from = "kim@example.com"}, "INBOX",
       kimToMe},
      {"a draft of the user's after it changes nothing",
       {.id = "b2@x", .refs = root, .subject = "Re: Budget", .minute = 30, .from = kMe,
        .to = {"kim@example.com", "lee@example.com"}},
       "Drafts", kimToMe},
  };
  // Both ways of importing, each with messages of its own: the same rows.
  for (auto [search, way] : {std::pair{Store::SearchRows::later, "later"}, std::pair{Store::SearchRows::now, "now"}}) {
    auto own = [&](std::string id) { return id.insert(id.find('@'), std::string("-") + way); };
    for (const auto& b : batches) {
      SCOPED_TRACE(std::string(way) + ": " + b.name);
      MessageShape m = b.message;
      m.id = own(m.id);
      for (auto& r : m.refs) r = own(r);
      std::vector<incomingMessage> in{incoming(m, kAcc, box(kAcc, b.mailbox))};
      auto done = store->addMessages(in, search);
      ASSERT_TRUE(done) << done.error().text();
      const std::string thread = done->back().threadId;
      EXPECT_EQ(column(fmt::format("SELECT reply_people FROM threads WHERE id = '{}'", thread)),
                std::vector<std::string>{b.want});
      // The list row as a rebuild writes it (a search row left for later is written by the next search).
      EXPECT_EQ(rows(thread).front(), rebuilt(thread).front());
    }
  }
  ASSERT_TRUE(store->WriteStaleSearchRows());
}

// An import that leaves search rows for later keeps every list row as a rebuild writes it and
// marks the search rows stale; the first search writes them, and they then equal a rebuild and
// answer as before. An import that writes search rows at once, into a thread whose row is stale,
// rebuilds it from every message.
TEST_F(SummaryUpdateTest, SearchRowsLeftForLaterAreWrittenBeforeTheNextSearch) {
  struct Batch {
    const char* name;
    std::vector<MessageShape> messages;
    Store::SearchRows search = Store::SearchRows::later;
  };
  const std::vector<std::string> root = {"q0@x"};
  std::vector<Batch> batches{
      {"a new thread of two messages in one batch, the first without a subject",
       {{.id = "q0@x", .subject = "", .minute = 10, .body = "quarterly plan"},
        {.id = "q1@x", .refs = root, .subject = "Plan", .minute = 14, .from = "bob@example.com", .body = "agreed"}}},
      {"a later reply with another subject and an attachment",
       {{.id = "q2@x", .refs = root, .subject = "Re: Plan", .minute = 20, .from = "carol@example.com",
         .cc = {"dave@example.com"}, .body = "figures attached", .files = {{"q4.ods", "cells"}}}}},
      {"a message dated before the latest",
       {{.id = "q3@x", .refs = root, .subject = "Early", .minute = 12, .from = "erin@example.com",
         .body = "missed note"}}},
      {"a reply without a subject, dated with the latest",
       {{.id = "q4@x", .refs = root, .subject = "", .minute = 20, .from = "fay@example.com", .body = "noted"}}},
      {"a copy of a known message only", {{.id = "q1@x", .refs = root, .subject = "Plan", .minute = 14}}},
      {"a reply that brings another thread along",
       {{.id = "p0@x", .subject = "Other", .minute = 30, .from = "gil@example.com", .body = "elsewhere"},
        {.id = "q5@x", .refs = {"q0@x", "p0@x"}, .subject = "Joined", .minute = 31, .body = "together now"}}},
      {"a reply imported with its search row written at once",
       {{.id = "q6@x", .refs = root, .subject = "Re: Plan", .minute = 40, .from = "hal@example.com",
         .body = "closing"}},
       Store::SearchRows::now},
      {"a later reply again left for later",
       {{.id = "q7@x", .refs = root, .subject = "Re: Plan", .minute = 45, .from = "ivy@example.com",
         .body = "final word"}}},
  };
  std::uint32_t uid = 100;
  std::string thread;
  for (const auto& b : batches) {
    SCOPED_TRACE(b.name);
    std::vector<incomingMessage> in;
    for (const auto& m : b.messages) in.push_back(incoming(m, kAcc, box(kAcc, "INBOX"), uid++));
    auto done = store->addMessages(in, b.search);
    ASSERT_TRUE(done) << done.error().text();
    thread = done->back().threadId;
    auto now = rows(thread), exact = rebuilt(thread);
    ASSERT_EQ(now.size(), 2u);
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(now[0], exact[0]);
    if (b.search == Store::SearchRows::now) {
      EXPECT_EQ(now[1], exact[1]);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_stale"), b.search == Store::SearchRows::now ? 0 : 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM threads"), 1);

  // Words from messages of different batches, and from the conversation's people, find it.
  for (const char* words : {"missed final", "dave q4", "elsewhere closing", "plan together"}) {
    SCOPED_TRACE(words);
    auto found = store->Threads("all", "inbox", words);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, thread);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_stale"), 0);
  EXPECT_EQ(rows(thread), rebuilt(thread));
}

// Search rows written many conversations at a time, as after a large import, are all found, and
// the full-text index is left merging its segments as it always has: after a fresh import, and
// after a write that was cut short while it merged in wider steps.
TEST_F(SummaryUpdateTest, ManySearchRowsWrittenTogetherAreFoundAndLeaveTheIndexMergingAsBefore) {
  auto mergeWidth = [&] {
    return count("SELECT COALESCE((SELECT v FROM search_config WHERE k = 'automerge'), 4)");
  };
  struct Round {
    const char* name;
    int threads;
    bool cutShort;  // an earlier write stopped with the wider merge setting still stored
  };
  std::uint32_t uid = 1;
  int stored = 0;
  for (const Round& r : {Round{"a first import", 200, false}, Round{"an import after a cut-short write", 30, true}}) {
    SCOPED_TRACE(r.name);
    if (r.cutShort) exec("INSERT INTO search (search, rank) VALUES ('automerge', 8)");
    for (int first = 0; first < r.threads; first += 50) {
      std::vector<incomingMessage> in;
      for (int i = first; i < std::min(r.threads, first + 50); ++i) {
        int n = stored + i;
        in.push_back(incoming({.id = fmt::format("bulk{}@x", n), .subject = fmt::format("Bulk {}", n),
                               .body = fmt::format("common words and marker{} here", n)},
                              kAcc, box(kAcc, "INBOX"), uid++));
      }
      auto done = store->addMessages(in, Store::SearchRows::later);
      ASSERT_TRUE(done) << done.error().text();
    }
    stored += r.threads;
    ASSERT_TRUE(store->WriteStaleSearchRows());
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_stale"), 0);
    EXPECT_EQ(mergeWidth(), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search WHERE search MATCH 'common'"), stored);
    for (int n : {0, 63, 64, stored - 1}) {
      auto found = store->Threads("all", "inbox", fmt::format("marker{}", n));
      ASSERT_TRUE(found) << found.error().text();
      ASSERT_EQ(found->size(), 1u) << n;
      EXPECT_EQ(found->front().subject, fmt::format("Bulk {}", n));
    }
  }
}

// A list row written while the search row waits takes the conversation's earliest subject from
// the stored messages when one arrives later with a subject of its own; it must be the subject a
// rebuild picks: of messages of one date the one stored first, and none from a message that is gone.
TEST_F(SummaryUpdateTest, TheListSubjectIsTheEarliestStoredOneWhateverArrivesLater) {
  struct Case {
    const char* name;
    std::vector<std::vector<MessageShape>> batches;
    const char* gone;  // a message whose only copy vanishes from the server after the first batch
    const char* subject;
  };
  std::vector<Case> cases{
      {"two messages of one date, the first stored named first",
       {{{.id = "z0@x", .subject = "Zeta", .minute = 1}, {.id = "z1@x", .refs = {"z0@x"}, .subject = "Alpha", .minute = 1}},
        {{.id = "z2@x", .refs = {"z0@x"}, .subject = "Re: Zeta", .minute = 5}}},
       nullptr, "Zeta"},
      {"the first message without a subject",
       {{{.id = "y0@x", .subject = "", .minute = 1}},
        {{.id = "y1@x", .refs = {"y0@x"}, .subject = "Plan", .minute = 2}},
        {{.id = "y2@x", .refs = {"y0@x"}, .subject = "Re: Plan", .minute = 3}}},
       nullptr, "Plan"},
      {"the message that named the conversation is gone, the one left has no subject",
       {{{.id = "x0@x", .subject = "Gone", .minute = 1}, {.id = "x1@x", .refs = {"x0@x"}, .subject = "", .minute = 2}},
        {{.id = "x2@x", .refs = {"x1@x"}, .subject = "New", .minute = 3}}},
       "x0@x", "New"},
  };
  std::uint32_t uid = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string thread;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      std::vector<incomingMessage> in;
      for (const auto& m : c.batches[i]) in.push_back(incoming(m, kAcc, box(kAcc, "INBOX"), uid++));
      auto done = store->addMessages(in, Store::SearchRows::later);
      ASSERT_TRUE(done) << done.error().text();
      thread = done->back().threadId;
      if (i == 0 && c.gone) {
        exec(fmt::format("DELETE FROM message_locations WHERE message_id = '{}/{}'", kAcc, c.gone));
        auto pruned = store->Prune(kAcc);
        ASSERT_TRUE(pruned) << pruned.error().text();
      }
      EXPECT_EQ(rows(thread).at(0), rebuilt(thread).at(0)) << "after batch " << i;
    }
    EXPECT_EQ(column(fmt::format("SELECT subject FROM threads WHERE id = '{}'", thread)).at(0), c.subject);
  }
  auto written = store->WriteStaleSearchRows();
  ASSERT_TRUE(written) << written.error().text();
  for (const auto& p : invariantProblems()) ADD_FAILURE() << p;
}

// A batch keeps each thread's flags and folders up to date as it adds copies; where a copy takes
// a flag or a folder away (a copy fetched again at its place with other flags, another message
// taking over a place, a conversation that had no server copy yet) the thread is derived again
// from all its copies. After every batch both equal what the copies say.
TEST_F(SummaryUpdateTest, FlagsAndFoldersAfterEachBatchEqualWhatTheCopiesSay) {
  struct Copy {
    MessageShape message;
    std::string folder;
    std::uint32_t uid;
    bool seen, flagged;
  };
  struct Batch {
    const char* name;
    std::vector<Copy> copies;
    const char* thread;  // the conversation looked at, by its first Message-ID
    bool unread, starred;
    const char* folders;
  };
  const std::vector<std::string> f = {"f0@x"};
  std::vector<Batch> batches{
      {"a new conversation, read", {{{.id = "f0@x", .minute = 1}, "INBOX", 1, true, false}}, "f0@x", false, false,
       R"(["acc-imap/INBOX"])"},
      {"an unread reply in another folder", {{{.id = "f1@x", .refs = f, .minute = 2}, "Lists", 1, false, false}}, "f0@x",
       true, false, R"(["acc-imap/INBOX","acc-imap/Lists"])"},
      {"the reply read on the server, fetched again at its place",
       {{{.id = "f1@x", .refs = f, .minute = 2}, "Lists", 1, true, false}}, "f0@x", false, false,
       R"(["acc-imap/INBOX","acc-imap/Lists"])"},
      {"a flagged copy of the first message, and a new unread conversation",
       {{{.id = "f0@x", .minute = 1}, "Archive", 1, true, true}, {{.id = "g0@x", .minute = 3}, "INBOX", 2, false, false}},
       "f0@x", false, true, R"(["acc-imap/Archive","acc-imap/INBOX","acc-imap/Lists"])"},
      {"another conversation's message takes the flagged copy's place",
       {{{.id = "g1@x", .refs = {"g0@x"}, .minute = 4}, "Archive", 1, true, false}}, "f0@x", false, false,
       R"(["acc-imap/INBOX","acc-imap/Lists"])"},
      {"a reply to the other conversation, read, in the same batch as a new place for its first message",
       {{{.id = "g2@x", .refs = {"g0@x"}, .minute = 5}, "Lists", 2, true, false},
        {{.id = "g0@x", .minute = 3}, "Trash", 1, true, true}},
       "g0@x", true, true, R"(["acc-imap/Archive","acc-imap/INBOX","acc-imap/Lists","acc-imap/Trash"])"},
  };
  auto check = [&](const Batch& b) {
    auto written = store->WriteStaleSearchRows();
    ASSERT_TRUE(written) << written.error().text();
    for (const auto& p : invariantProblems()) ADD_FAILURE() << p;
    std::string thread = column(fmt::format("SELECT thread_id FROM messages WHERE header_id = '{}'", b.thread)).at(0);
    EXPECT_EQ(count(fmt::format("SELECT unread FROM threads WHERE id = '{}'", thread)), b.unread ? 1 : 0);
    EXPECT_EQ(count(fmt::format("SELECT starred FROM threads WHERE id = '{}'", thread)), b.starred ? 1 : 0);
    EXPECT_EQ(column(fmt::format("SELECT mailbox_ids FROM threads WHERE id = '{}'", thread)).at(0), b.folders);
  };
  for (const auto& b : batches) {
    SCOPED_TRACE(b.name);
    std::vector<incomingMessage> in;
    for (const auto& c : b.copies) in.push_back(incoming(c.message, kAcc, box(kAcc, c.folder), c.uid, c.seen, c.flagged));
    auto done = store->addMessages(in, Store::SearchRows::later);
    ASSERT_TRUE(done) << done.error().text();
    check(b);
  }

  // A conversation kept on this computer only, which the user marked unread, gains its first
  // server copy: from then on its flags are what its copies say.
  auto local = store->addMessage(incoming({.id = "h0@x", .minute = 6}, kAcc, box(kAcc, "Drafts"), 9, false, false));
  ASSERT_TRUE(local) << local.error().text();
  exec("DELETE FROM message_locations WHERE mailbox_id = 'acc-imap/Drafts'");
  exec(fmt::format("UPDATE threads SET unread = 1, starred = 1 WHERE id = '{}'", local->threadId));
  Batch first{"a reply, read, is the first server copy", {{{.id = "h1@x", .refs = {"h0@x"}, .minute = 7}, "INBOX", 3, true, false}},
              "h0@x", false, false, R"(["acc-imap/INBOX"])"};
  SCOPED_TRACE(first.name);
  auto done = store->addMessages({incoming(first.copies[0].message, kAcc, box(kAcc, "INBOX"), 3, true, false)},
                                 Store::SearchRows::later);
  ASSERT_TRUE(done) << done.error().text();
  check(first);
}

// A message added to a thread is summed up from what was parsed, not read back from its stored
// columns; people's names and addresses come back from those columns with every byte that is not
// valid UTF-8 replaced, and the rows must say what a rebuild from the columns says. Each case
// adds a reply whose people carry such text (and an attachment whose name the writer escapes),
// its search row written at once or left for later.
TEST_F(SummaryUpdateTest, TextTheColumnsRewriteReadsAsARebuildReadsIt) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases{
      {"plain text", "Zed Plain"},
      {"a byte that is never UTF-8", "Zed \xff Broken"},
      {"a sequence cut short at the end", "Zed \xc3"},
      {"an overlong form", "Zed \xc0\xaf slash"},
      {"characters the writer escapes", "Zed \"q\" \\ <a> & \x01 \xe2\x80\xa8 end"},
      {"a letter outside the first plane", "Zed \xf0\x9f\x93\xa7 mail"},
  };
  std::uint32_t uid = 500;
  int n = 0;
  for (const auto& c : cases) {
    for (auto search : {Store::SearchRows::now, Store::SearchRows::later}) {
      SCOPED_TRACE(fmt::format("{}, search row {}", c.name, search == Store::SearchRows::now ? "now" : "later"));
      std::string root = fmt::format("t{}@x", n++);
      auto first = store->addMessages({incoming({.id = root, .subject = "Names", .minute = 1, .body = "start"}, kAcc,
                                                box(kAcc, "INBOX"), uid++)},
                                      search);
      ASSERT_TRUE(first) << first.error().text();
      ASSERT_TRUE(store->WriteStaleSearchRows());
      auto reply = incoming({.id = "re-" + root, .refs = {root}, .subject = "Re: Names", .minute = 2,
                             .body = "reply", .files = {{"x", "content"}}},
                            kAcc, box(kAcc, "INBOX"), uid++);
      auto& m = reply.message;
      m.sender = Address{c.text, c.text + "@example.com"};
      m.to.push_back(Address{c.text, "to-" + c.text});
      m.cc.push_back(Address{"cc " + c.text, "cc@example.com"});
      m.attachments.front().Name = "notes \"<1>\" & \xe2\x80\xa8.txt";
      auto added = store->addMessages({reply}, search);
      ASSERT_TRUE(added) << added.error().text();
      std::string thread = added->front().threadId;
      if (search == Store::SearchRows::later) {
        EXPECT_EQ(rows(thread).at(0), rebuilt(thread).at(0));
        ASSERT_TRUE(store->WriteStaleSearchRows());
      }
      EXPECT_EQ(rows(thread), rebuilt(thread));
    }
  }
}

}  // namespace
}  // namespace velmora::mailtest
