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

}  // namespace
}  // namespace velmora::mailtest
