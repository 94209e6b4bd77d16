// The store on a file system with no room left: writes fail with the disk's error, while what the
// window reads to show the account and its error keeps answering. The file system is a small
// tmpfs mounted for this test in a mount namespace of this process alone.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/store/tests/test_support.hpp"

using namespace velmora;
using namespace velmora::testing;

namespace {

bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of this process: as root directly, otherwise inside a user namespace where
// this user is root.
std::string ownMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return fmt::format("no mount namespace of its own: {}", std::strerror(errno));
    if (!writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !writeText("/proc/self/gid_map", fmt::format("0 {} 1", gid)))
      return "the user namespace could not be mapped";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("mounts could not be made private: {}", std::strerror(errno));
  return "";
}

// Writes until the file system has no room left.
void fill(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string block(65536, 'x');
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      EXPECT_EQ(errno, ENOSPC);
      break;
    }
  }
  ::close(fd);
}

incomingMessage bigMessage(const std::string& mailbox, std::uint32_t uid) {
  incomingMessage in;
  in.accountId = "acc-full";
  in.mailboxId = mailbox;
  in.uid = uid;
  in.message.messageId = fmt::format("big{}@example.com", uid);
  in.message.threadKey = in.message.messageId;
  in.message.subject = "Big";
  in.message.body = std::string(2 << 20, 'b');
  return in;
}

// A store with one account and its inbox, on a small file system of the test's own.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = ownMountNamespace();
    ASSERT_EQ(why, "") << "the test needs a small file system of its own";
    ASSERT_EQ(::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
    mounted = true;
    auto opened = OpenEncryptedStore(dir.db(), randomKey());
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    Account account{"acc-full", "Full", "full@example.com", "imap", "#336699", std::nullopt};
    ASSERT_TRUE(store->CreateAccount(account, AccountSettings{}));
    auto box = store->UpsertMailbox("acc-full", "INBOX", "Inbox", std::string("inbox"), "", 1);
    ASSERT_TRUE(box) << box.error().text();
    inbox = *box;
  }

  // The store closes before its file system goes.
  void TearDown() override {
    store.reset();
    if (mounted) EXPECT_EQ(::umount2(dir.path.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }

  TempDir dir;
  bool mounted = false;
  std::unique_ptr<Store> store;
  std::string inbox;
};

TEST_F(FullDisk, AccountsAndFoldersAreStillReadWhileWritesFail) {
  ASSERT_TRUE(store->addMessage(bigMessage(inbox, 1)));

  fill(dir.path / "filler");
  auto refused = store->addMessage(bigMessage(inbox, 2));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("full"), std::string::npos) << refused.error().text();

  auto accounts = store->Accounts();
  ASSERT_TRUE(accounts) << accounts.error().text();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->front().email, "full@example.com");
  auto mailboxes = store->Mailboxes();
  ASSERT_TRUE(mailboxes) << mailboxes.error().text();
  auto listed = std::find_if(mailboxes->begin(), mailboxes->end(), [&](const Mailbox& m) { return m.id == inbox; });
  ASSERT_NE(listed, mailboxes->end());
  EXPECT_EQ(listed->unread, 1);
  auto threads = store->Threads("all", "inbox", "");
  ASSERT_TRUE(threads) << threads.error().text();
  EXPECT_EQ(threads->size(), 1u);
}

// Once the disk has room again, writes go through and the lists show them: the lists do not stay
// with what was committed before the disk filled up.
TEST_F(FullDisk, ListsShowWritesAgainOnceTheDiskHasRoom) {
  fill(dir.path / "filler");
  ASSERT_FALSE(store->addMessage(bigMessage(inbox, 1)));
  auto whileFull = store->Mailboxes();
  ASSERT_TRUE(whileFull) << whileFull.error().text();

  std::filesystem::remove(dir.path / "filler");
  auto archive = store->UpsertMailbox("acc-full", "Archive", "Archive", std::string("archive"), "", 1);
  ASSERT_TRUE(archive) << archive.error().text();
  // Small: the log still holds the pages of the write that failed.
  incomingMessage small = bigMessage(*archive, 2);
  small.message.body = "Small";
  auto added = store->addMessage(small);
  ASSERT_TRUE(added) << added.error().text();
  auto created = store->CreateAccount(
      Account{"acc-more", "More", "more@example.com", "imap", "#663399", std::nullopt}, AccountSettings{});
  ASSERT_TRUE(created) << created.error().text();

  auto accounts = store->Accounts();
  ASSERT_TRUE(accounts) << accounts.error().text();
  EXPECT_EQ(accounts->size(), 2u);
  auto mailboxes = store->Mailboxes();
  ASSERT_TRUE(mailboxes) << mailboxes.error().text();
  auto listed = std::find_if(mailboxes->begin(), mailboxes->end(), [&](const Mailbox& m) { return m.id == *archive; });
  ASSERT_NE(listed, mailboxes->end());
  EXPECT_EQ(listed->unread, 1);
}

// A store made while the disk has no room fails with the disk's error and leaves nothing at its
// name, so it is made once there is room again, not refused ever after as a store cut short.
TEST_F(FullDisk, AStoreThatCouldNotBeMadeIsMadeOnceThereIsRoom) {
  std::string db = (dir.path / "second" / "velmora.db").string();
  fill(dir.path / "filler");
  auto refused = OpenEncryptedStore(db, randomKey());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("full"), std::string::npos) << refused.error().text();

  std::filesystem::remove(dir.path / "filler");
  auto opened = OpenEncryptedStore(db, randomKey());
  ASSERT_TRUE(opened) << opened.error().text();
  Account account{"acc-second", "Second", "second@example.com", "imap", "#336699", std::nullopt};
  EXPECT_TRUE((*opened)->CreateAccount(account, AccountSettings{}));
  opened->reset();
  EXPECT_EQ(std::vector<std::string>{"velmora.db"}, [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path / "second"))
      names.push_back(entry.path().filename().string());
    return names;
  }());
}

}  // namespace
