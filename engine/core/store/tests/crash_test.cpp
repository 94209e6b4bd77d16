// A writer killed at random points: every reopen passes the integrity check and keeps every row
// whose commit the writer had reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "core/keys/attachment_crypto.hpp"
#include "core/store/tests/mail_store_fixture.hpp"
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

// One round of a kill test: runs `child` in a forked process that reports ids on the pipe it is
// given, takes `wanted` of them, waits up to `maxPauseUs`, kills it, and adds every id it reported
// (before the kill too) to `reported`.
struct KillRound {
  int got = 0;
  bool killed = false;
};

KillRound killAfterReports(const std::function<void(int)>& child, int wanted, int maxPauseUs, std::mt19937& rng,
                           std::set<std::int64_t>& reported) {
  KillRound round;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return round;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return round;
  }
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);  // never returns
  }
  close(fds[1]);
  std::int64_t id = 0;
  while (round.got < wanted && read(fds[0], &id, sizeof id) == sizeof id) {
    reported.insert(id);
    ++round.got;
  }
  usleep(std::uniform_int_distribution<int>(0, maxPauseUs)(rng));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  round.killed = WIFSIGNALED(status);
  // Ids reported before the kill are committed too.
  while (read(fds[0], &id, sizeof id) == sizeof id) reported.insert(id);
  close(fds[0]);
  return round;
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
    int wanted = std::uniform_int_distribution<int>(1, 60)(rng);
    auto done = killAfterReports(
        [&](int fd) { writeUntilKilled(dir.db(), key, static_cast<std::int64_t>(round + 1) * 1000000, fd); }, wanted,
        3000, rng, committed);
    ASSERT_EQ(done.got, wanted) << "the writer ended early in round " << round;
    ASSERT_TRUE(done.killed) << "round " << round;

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

// Writes `rows` committed rows from firstId on, reports each id after its commit, then waits for
// one byte on `go` before the next batch; killed while waiting.
[[noreturn]] void writeInBatches(const std::string& path, const std::vector<unsigned char>& key, std::int64_t firstId,
                                 int rows, int out, int go) {
  auto s = OpenEncryptedStore(path, key);
  if (!s) _exit(2);
  for (std::int64_t id = firstId;; ++id) {
    {
      auto tx = (*s)->begin();
      if (!tx) _exit(3);
      if (!insertMail(*tx, id, "batch")) _exit(4);
      if (!tx->commit()) _exit(5);
    }
    if (write(out, &id, sizeof id) != sizeof id) _exit(6);
    if ((id - firstId + 1) % rows == 0) {
      char c = 0;
      if (read(go, &c, 1) != 1) _exit(7);
    }
  }
}

// Another process (a backup or an inspection with the key) opening and closing the store must not
// take the write-ahead log away from the running writer.
TEST(CrashSafety, StoreOpenedElsewhereBetweenWritesLosesNothingAfterAKill) {
  TempDir dir;
  auto key = randomKey();
  {
    auto s = OpenEncryptedStore(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
  }
  int out[2], go[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(go), 0);
  constexpr int kRows = 5;
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(out[0]);
    close(go[1]);
    writeInBatches(dir.db(), key, 1, kRows, out[1], go[0]);
  }
  close(out[1]);
  close(go[0]);
  std::set<std::int64_t> committed;
  auto readBatch = [&] {
    std::int64_t id = 0;
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(read(out[0], &id, sizeof id), static_cast<ssize_t>(sizeof id)) << "the writer ended early";
      committed.insert(id);
    }
  };
  for (int round = 0; round < 3; ++round) {
    readBatch();
    if (HasFatalFailure()) break;
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      int code = 0;
      {
        auto s = OpenEncryptedStore(dir.db(), key);
        if (!s) _exit(2);
        code = (*s)->writer()->one<std::int64_t>("SELECT count(*) FROM messages") ? 0 : 3;
      }  // closed as such a tool closes it, which is when SQLite may tidy the log away
      _exit(code);
    }
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process could not read the store";
    ASSERT_EQ(write(go[1], "g", 1), 1);
  }
  if (!HasFatalFailure()) readBatch();
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  close(out[0]);
  close(go[1]);
  ASSERT_FALSE(HasFatalFailure());

  auto s = OpenEncryptedStore(dir.db(), key);
  ASSERT_TRUE(s) << s.error().text();
  auto w = (*s)->writer();
  std::set<std::int64_t> present;
  auto st = w->query("SELECT CAST(substr(id, 11) AS INTEGER) FROM messages");
  ASSERT_TRUE(st);
  for (auto row = st->step(); row && *row; row = st->step()) present.insert(st->int64(0));
  std::vector<std::int64_t> lost;
  for (auto c : committed)
    if (!present.count(c)) lost.push_back(c);
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << committed.size() << " committed rows lost, first " << lost.front();
}

// The attachment of message n: distinct per message, a few sealed blocks long.
std::string attachmentOf(std::int64_t n) {
  std::string out;
  while (out.size() < 20000) out += fmt::format("attachment of message {} at {};", n, out.size());
  return out;
}

Result<std::unique_ptr<Store>> openWithFiles(const std::string& path, const std::vector<unsigned char>& key) {
  return OpenEncryptedStore(path, key, [](std::span<const unsigned char> k) { return attachmentKey(k); });
}

// Imports batches of three messages with an attachment each, as a sync does, and reports each
// message's number once the import holding it returned.
[[noreturn]] void importUntilKilled(const std::string& path, const std::vector<unsigned char>& key, std::int64_t first,
                                    int out) {
  auto s = openWithFiles(path, key);
  if (!s) _exit(2);
  for (std::int64_t n = first;; n += 3) {
    std::vector<incomingMessage> batch;
    for (std::int64_t k = n; k < n + 3; ++k)
      batch.push_back(mailtest::incoming({.id = fmt::format("m{}@x", k), .files = {{"file.bin", attachmentOf(k)}}},
                                         mailtest::kAcc, mailtest::box(mailtest::kAcc, "INBOX"),
                                         static_cast<std::uint32_t>(k)));
    if (!(*s)->addMessages(std::move(batch), Store::SearchRows::later)) _exit(3);
    for (std::int64_t k = n; k < n + 3; ++k)
      if (write(out, &k, sizeof k) != sizeof k) _exit(4);
  }
}

// A sync killed while importing: every attachment of a message whose import had returned is
// still there and opens to its whole content.
TEST(CrashSafety, KilledImportKeepsEveryAttachmentOfItsStoredMessages) {
  TempDir dir;
  auto key = randomKey();
  {
    auto s = openWithFiles(dir.db(), key);
    ASSERT_TRUE(s) << s.error().text();
    auto w = (*s)->writer();
    ASSERT_TRUE(w->exec("INSERT INTO accounts (id, name, email, provider, color, position) VALUES "
                        "('acc-imap', 'N', 'me@example.com', 'imap', '#000', 0); "
                        "INSERT INTO mailboxes (id, account_id, name, role, position, path) VALUES "
                        "('acc-imap/INBOX', 'acc-imap', 'INBOX', 'inbox', 0, 'INBOX')"));
  }
  std::mt19937 rng(20261215);
  std::set<std::int64_t> stored;
  for (int round = 0; round < 8; ++round) {
    int wanted = std::uniform_int_distribution<int>(1, 12)(rng);
    auto done = killAfterReports(
        [&](int fd) { importUntilKilled(dir.db(), key, static_cast<std::int64_t>(round + 1) * 1000, fd); }, wanted,
        20000, rng, stored);
    ASSERT_EQ(done.got, wanted) << "the import ended early in round " << round;

    auto s = openWithFiles(dir.db(), key);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().text();
    for (auto m : stored) {
      auto files = (*s)->attachments(fmt::format("acc-imap/m{}@x", m));
      ASSERT_TRUE(files) << "message " << m << " lost in round " << round;
      ASSERT_EQ(files->size(), 1u) << "message " << m;
      auto content = (*s)->File(files->front().Hash);
      ASSERT_TRUE(content) << "attachment of message " << m << " in round " << round << ": " << content.error().text();
      EXPECT_EQ(*content, attachmentOf(m)) << "message " << m;
    }
  }
}

}  // namespace
