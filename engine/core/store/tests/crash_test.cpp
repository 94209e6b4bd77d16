// A writer killed at random points: every reopen passes the integrity check and keeps every row
// whose commit the writer had reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "core/store/tests/test_support.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

// Writes one committed row after another and reports each id after its commit returned.
[[noreturn]] void writeUntilKilled(const std::string& path, const std::vector<unsigned char>& key, std::int64_t firstId,
                                   int out) {
  auto s = OpenEncryptedStore(path, key);
  if (!s) _exit(2);
  std::string filler(700, 'z');
  for (std::int64_t id = firstId;; ++id) {
    {
      auto tx = (*s)->begin();
      if (!tx) _exit(3);
      if (!insertMail(*tx, id, "crash", filler)) _exit(4);
      if (!tx->commit()) _exit(5);
    }
    if (write(out, &id, sizeof id) != sizeof id) _exit(6);
    // Checkpoints now and then, so kills also land inside them.
    if (id % 37 == 0) (void)(*s)->writer()->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (id % 11 == 0) (void)(*s)->writer()->exec("PRAGMA wal_checkpoint(PASSIVE)");
  }
}

TEST(CrashSafety, KilledWriterLosesNoCommittedRow) {
  TempDir dir;
  auto key = randomKey();
  {
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
  }
  std::mt19937 rng(20240611);
  std::set<std::int64_t> committed;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      writeUntilKilled(dir.db(), key, static_cast<std::int64_t>(round + 1) * 1000000, fds[1]);
    }
    close(fds[1]);
    int wanted = std::uniform_int_distribution<int>(1, 60)(rng);
    int got = 0;
    std::int64_t id = 0;
    while (got < wanted && read(fds[0], &id, sizeof id) == sizeof id) {
      committed.insert(id);
      ++got;
    }
    ASSERT_EQ(got, wanted) << "the writer ended early in round " << round;
    usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    // Ids reported before the kill are committed too.
    while (read(fds[0], &id, sizeof id) == sizeof id) committed.insert(id);
    close(fds[0]);

    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().text();
    auto w = (*s)->writer();
    auto check = w->one<std::string>("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().text();
    ASSERT_EQ(*check, "ok") << "round " << round;
    auto fts = w->exec("INSERT INTO search(search) VALUES ('integrity-check')");
    ASSERT_TRUE(fts) << "round " << round << ": " << fts.error().text();
    std::set<std::int64_t> present;
    auto st = w->query("SELECT CAST(substr(id, 11) AS INTEGER) FROM messages");
    ASSERT_TRUE(st);
    for (auto row = st->step(); row && *row; row = st->step()) present.insert(st->int64(0));
    for (auto c : committed) ASSERT_TRUE(present.count(c)) << "committed row " << c << " lost in round " << round;
  }
}

}  // namespace
