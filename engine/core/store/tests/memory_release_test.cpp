// Memory the store holds for speed comes back once the reads that filled it stop: every large
// read is told to the composition root, a release empties the caches without changing any
// answer, and the quiet timer releases once, after the last read.
#include <future>

#include "core/store/quiet_release.hpp"
#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

class MemoryRelease : public MailStoreTest {
 protected:
  // Joins the pieces the store hands out into one string, so that two answers can be compared byte
  // for byte.
  std::string list(const std::string& search = "") {
    std::string text;
    auto ok = store->WriteThreadsJSON("all", "inbox", search, [&](std::string_view piece) {
      text.append(piece);
      return true;
    });
    EXPECT_TRUE(ok) << ok.error().text();
    return text;
  }
  // Bytes of page cache held by the reader connection that reader() hands out, as SQLite counts
  // them; the final 0 leaves its statistics as they are.
  int readerCacheBytes() {
    auto c = store->reader();
    int used = 0, highest = 0;
    sqlite3_db_status(c->raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  }
};

TEST_F(MemoryRelease, EveryLargeReadIsNoted) {
  auto thread = add(incoming({.id = "a@x", .body = "quarterly roadmap"})).threadId;
  int noted = 0;
  // Set after the message is stored, so the count starts with the reads.
  store->afterLargeRead = [&] { ++noted; };
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  // A conversation that does not exist counts as a read too and must be noted once.
  for (const auto& c : std::vector<Case>{
           {"list", [&] { list(); }},
           {"search", [&] { EXPECT_NE(list("roadmap").find("a@x"), std::string::npos); }},
           {"conversation", [&] { EXPECT_TRUE(store->threadWithImages(thread, false)); }},
           {"missing conversation", [&] { EXPECT_FALSE(store->threadWithImages("no-such-thread", false)); }},
       }) {
    SCOPED_TRACE(c.name);
    int before = noted;
    c.read();
    EXPECT_EQ(noted, before + 1);
  }
}

TEST_F(MemoryRelease, ReleasingEmptiesTheCachesAndChangesNoAnswer) {
  // 400 bodies of 2000 bytes make 800,000 bytes, enough for the reads to fill the cache well past
  // the 100 KiB asked for below.
  std::vector<incomingMessage> batch;
  for (int i = 0; i < 400; ++i)
    batch.push_back(incoming({.id = fmt::format("m{}@x", i), .subject = fmt::format("Budget {}", i),
                              .minute = i % 60, .body = std::string(2000, 'x')}));
  ASSERT_TRUE(store->addMessages(std::move(batch)));
  auto listed = list(), searched = list("budget");
  int filled = readerCacheBytes();
  // Without a cache that really filled, the drop to a tenth would prove nothing.
  ASSERT_GT(filled, 100 * 1024);

  store->ReleaseMemory();
  EXPECT_LT(readerCacheBytes(), filled / 10);
  EXPECT_EQ(list(), listed);
  EXPECT_EQ(list("budget"), searched);
  // Writes compile their statements again and still land.
  auto thread = one<std::string>("SELECT id FROM threads ORDER BY id LIMIT 1");
  ASSERT_TRUE(store->SetFlags(thread, false, true));
  store->ReleaseMemory();
  ASSERT_TRUE(store->SetFlags(thread, true, false));
  // Two SetFlags calls, the second with both flags turned round, leave four queued changes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 4);
}

TEST(QuietRelease, ReleasesOnceAQuietSpellAfterTheLastNote) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kQuiet = std::chrono::milliseconds(60);
  // Six notes in a row must end in a single release, just as one does.
  for (int notes : {1, 6}) {
    SCOPED_TRACE(notes);
    std::atomic<int> releases{0};
    std::promise<Clock::time_point> released;
    Clock::time_point lastNote;
    {
      QuietRelease quiet(
          [&] {
            // A promise can be fulfilled once; a second set_value would throw, so later releases
            // are only counted.
            if (releases++ == 0) released.set_value(Clock::now());
          },
          kQuiet);
      for (int i = 0; i < notes; ++i) {
        // Taken before the note, so the measured wait can be longer than the real one but never
        // shorter.
        lastNote = Clock::now();
        quiet.note();
      }
      auto at = released.get_future().get();
      EXPECT_GE(at - lastNote, kQuiet);
    }
    // Checked after the timer has been destroyed, when the count can no longer change.
    EXPECT_EQ(releases, 1);
  }
}

TEST(QuietRelease, EndsWithoutReleasingWhatIsNotDueYet) {
  std::atomic<int> releases{0};
  {
    // With an hour to go, leaving the scope must neither wait for the release nor run it early.
    QuietRelease quiet([&] { ++releases; }, std::chrono::hours(1));
    quiet.note();
  }
  EXPECT_EQ(releases, 0);
}

}  // namespace
}  // namespace velmora::mailtest
