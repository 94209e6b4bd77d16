// Thread lists without search text are read on the read-only connection: they must see one
// committed state whatever the writer is doing, and read stored participants in either order.
#include <atomic>
#include <thread>

#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

class ListReading : public MailStoreTest {};

// Each batch adds exactly five new threads in one transaction, so any committed state holds a
// multiple of five; a list that saw half a batch, or rows of two states, would not.
TEST_F(ListReading, ListsSeeOneCommittedStateWhileTheWriterCommits) {
  constexpr int kBatches = 40;
  constexpr int kPerBatch = 5;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<incomingMessage> batch;
      for (int i = 0; i < kPerBatch; ++i)
        batch.push_back(incoming({.id = fmt::format("b{}-{}@x", b, i), .minute = b}));
      auto r = store->addMessages(std::move(batch));
      ASSERT_TRUE(r) << r.error().text();
    }
    done = true;
  });
  int lists = 0;
  std::size_t last = 0;
  while (!done || lists == 0) {
    for (const char* key : {"inbox", "unread"}) {
      auto all = store->Threads("all", key, "");
      ASSERT_TRUE(all) << all.error().text();
      EXPECT_EQ(all->size() % kPerBatch, 0u) << key << ": " << all->size();
      auto text = store->ThreadsJSON("all", key, "");
      ASSERT_TRUE(text);
    }
    auto inbox = store->Threads("all", "inbox", "");
    ASSERT_TRUE(inbox);
    EXPECT_GE(inbox->size(), last);  // committed states only move forward
    last = inbox->size();
    ++lists;
  }
  writer.join();
  auto final = store->Threads("all", "inbox", "");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->size(), static_cast<std::size_t>(kBatches * kPerBatch));
}

// A write does not wait for a list to finish: the list holds only the reader.
TEST_F(ListReading, AWriteCommitsWhileAListIsOpen) {
  add(incoming({.id = "a@x"}));
  auto reader = store->reader();
  auto begun = reader->exec("BEGIN");
  ASSERT_TRUE(begun);
  auto st = reader->query("SELECT count(*) FROM threads");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step());  // the read transaction is now open on a snapshot
  auto written = store->addMessage(incoming({.id = "b@x"}));
  EXPECT_TRUE(written) << written.error().text();
  EXPECT_EQ(st->int64(0), 1);
  (void)st->reset();
  (void)reader->exec("COMMIT");
}

// Rows written by older versions keep "email" before "name"; both orders list the same people.
TEST_F(ListReading, ParticipantsReadInEitherStoredOrder) {
  add(incoming({.id = "p@x", .from = "bob@example.com", .cc = {"cy@example.com"}}));
  auto before = store->Threads("all", "inbox", "");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(one<std::string>("SELECT participants FROM threads"),
            R"([{"name":"bob","email":"bob@example.com"}])");
  exec(R"(UPDATE threads SET participants = '[{"email":"bob@example.com","name":"bob"}]')");
  auto after = store->Threads("all", "inbox", "");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->front().participants, before->front().participants);
  auto text = store->ThreadsJSON("all", "inbox", "");
  ASSERT_TRUE(text);
  EXPECT_NE(text->text.find(R"("participants":[{"name":"bob","email":"bob@example.com"}])"), std::string::npos)
      << text->text;
}

// A stored list already in the writer's form goes into the answer as it is; every other stored
// form is read and written again. Either way the answer is the text the thread records encode to.
TEST_F(ListReading, StoredListsGiveTheEncodedRecordsText) {
  add(incoming({.id = "w@x", .from = "bob@example.com"}));
  const auto inbox = box(kAcc, "INBOX");
  const auto keptIds = one<std::string>("SELECT mailbox_ids FROM threads");
  const auto keptPeople = one<std::string>("SELECT participants FROM threads");
  auto sqlText = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  struct Case {
    std::string participants, otherId;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"name":"Bob","email":"bob@example.com"}])", "a-1/Archive"},
           {R"([])", "plain"},
           {R"([{"name":"Zoë Ünal 😀","email":"z@x"}])", "Straße/日本"},  // UTF-8 as it is
           {R"([{"name":"Ann \"A\"","email":"a@x"}])", R"(back\\slash)"},  // escapes
           {R"([{"name":"Zo\u00eb","email":"z@x"}])", R"(\u00e9t\u00e9)"},  // escaped letters are written raw
           {R"([{"name":"a\/b","email":"c@x"}])", R"(a\/b)"},
           {R"([{"name":"<b>&co","email":"x@y"}])", "<tag>&amp;"},  // escaped for embedding in a page
           {"[{\"name\":\"line\xE2\x80\xA8sep\",\"email\":\"x@y\"}]", "para\xE2\x80\xA9sep"},
           {"[{\"name\":\"bad \xFF byte\",\"email\":\"x@y\"}]", "bad \xC3 byte"},  // not UTF-8
           {R"([{"email":"e@x","name":"Eve"}])", "email-first"},  // older order
           {R"([ {"name": "Sp", "email": "s@x"} ])", "spaced"},
           {R"(null)", "null-people"},
           {R"([{"name":"Bo","email":"b@x"},{"name":"Cy","email":"c@x"}])", "two"},
       }) {
    SCOPED_TRACE(c.participants + " / " + c.otherId);
    exec("UPDATE threads SET participants = " + sqlText(c.participants) + ", mailbox_ids = " +
         sqlText("[\"" + inbox + "\",\"" + c.otherId + "\"]"));
    auto list = store->Threads("all", "inbox", "");
    auto text = store->ThreadsJSON("all", "inbox", "");
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(text->text, json::encode(*list).text);
  }
  exec("UPDATE threads SET participants = " + sqlText(keptPeople) + ", mailbox_ids = " + sqlText(keptIds));
}

}  // namespace
}  // namespace velmora::mailtest
