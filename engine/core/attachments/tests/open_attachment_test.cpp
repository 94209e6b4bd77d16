// Attachments of stored messages: cached once, cleaned up when unreferenced, and opened as
// plain copies in the downloads folder.
#include "core/attachments/open_attachment.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/store/tests/mail_store_fixture.hpp"

namespace velmora::mailtest {
namespace {

// Gives each test a downloads folder of its own and hooks that only record their calls. The tests
// can then check what openAttachment asked for, and in which order, without touching extended
// attributes or a file manager.
class OpenAttachmentTest : public MailStoreTest {
 protected:
  // The base SetUp comes first because the folder is created beneath the inherited dir.
  // create_directory makes one level only, so dir must already exist.
  void SetUp() override {
    MailStoreTest::SetUp();
    downloads = dir / "Downloads";
    std::filesystem::create_directory(downloads);
    // Each call is recorded before the refusal is decided, so a refused mark still shows up in
    // marked. The lambda reads refuseMark through this at call time, which lets a test switch it
    // on after SetUp.
    hooks.mark = [this](const std::string& path, const std::string& origin) -> Status {
      marked.push_back(path + " " + origin);
      if (refuseMark) return fail(Error{"xattr refused"});
      return {};
    };
    hooks.reveal = [this](const std::string& path) -> Status {
      revealed.push_back(path);
      return {};
    };
  }
  // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string
  // rather than an error.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path downloads;
  OpenHooks hooks;
  bool refuseMark = false;
  // An entry of marked is the path, one space and the origin; an entry of revealed is the path
  // alone.
  std::vector<std::string> marked, revealed;
};

TEST_F(OpenAttachmentTest, EqualContentIsCachedOnceAcrossMessages) {
  add(incoming({.id = "one@x", .files = {{"a.txt", "shared bytes"}, {"b.txt", "other"}}}));
  add(incoming({.id = "two@x", .files = {{"copy.txt", "shared bytes"}}}));
  // Three attachments go in, but two of them hold the same bytes, so two files are expected in the
  // cache folder.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(store->files())) ++files;
  EXPECT_EQ(files, 2u);
  // A stored message is addressed by its account id, a slash and its message id.
  auto list = store->attachments(std::string(kAcc) + "/two@x");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The hash covers the content and not the name, which is why copy.txt here and a.txt in the
  // first message share one cached file.
  EXPECT_EQ((*list)[0].Hash, sha256Hex("shared bytes"));
  EXPECT_TRUE(store->attachments("acc-imap/none").error().is(kItemNotFound));
}

// The stored name carries a path and U+202E, the right-to-left override, which would make the name
// read as if it ended in exe.pdf. The saved name loses the directories and has a space where the
// override stood.
TEST_F(OpenAttachmentTest, OpeningThriceNumbersTheCopiesAndMarksEach) {
  add(incoming({.id = "<odd>id@x", .files = {{"../../Report\u202Efdp.exe", "report body"}}}));
  std::string id = std::string(kAcc) + "/<odd>id@x";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    // The same attachment is opened three times into one folder. The value returned is the bare
    // file name, while the hooks receive the full path.
    auto saved = openAttachment(*store, id, 0, hooks, downloads.string());
    ASSERT_TRUE(saved);
    names.push_back(*saved);
  }
  // The page tells the name saved under when it is not the one it shows.
  EXPECT_EQ(names, (std::vector<std::string>{"Report fdp.exe", "Report fdp (2).exe", "Report fdp (3).exe"}));
  // An assertion rather than an expectation, since the lines below index into revealed.
  ASSERT_EQ(revealed.size(), 3u);
  EXPECT_EQ(revealed[0], (downloads / "Report fdp.exe").string());
  EXPECT_EQ(revealed[1], (downloads / "Report fdp (2).exe").string());
  EXPECT_EQ(revealed[2], (downloads / "Report fdp (3).exe").string());
  EXPECT_EQ(slurp(revealed[2]), "report body");
  // The origin is a mid: URL made from the message id without its account prefix. The angle
  // brackets are percent-encoded, < as %3C and > as %3E, and the @ stays as it is.
  EXPECT_EQ(marked[0], revealed[0] + " mid:%3Codd%3Eid@x");
  struct stat st {};
  ASSERT_EQ(::stat(revealed[0].c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A copy that cannot be marked must not stay behind. The error is a problem whose text is exactly
// the fixed sentence, so the hook's own "xattr refused" does not reach the user, and the reveal
// hook is not called.
TEST_F(OpenAttachmentTest, AFailedMarkRemovesTheCopy) {
  add(incoming({.id = "m@x", .files = {{"invoice.pdf", "pdf"}}}));
  refuseMark = true;
  auto r = openAttachment(*store, std::string(kAcc) + "/m@x", 0, hooks, downloads.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kProblem));
  EXPECT_EQ(r.error().text(), kMarkFailedSentence);
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
  EXPECT_TRUE(revealed.empty());
}

// Covers three ways to miss: an index outside the list, a message that is not stored, and an
// attachment entry with no cached content behind it. None of them may leave a file in the
// downloads folder.
TEST_F(OpenAttachmentTest, UnknownOrUncachedAttachmentsAreNotFound) {
  add(incoming({.id = "n@x", .files = {{"a.bin", "a"}}}));
  std::string id = std::string(kAcc) + "/n@x";
  // The message has one attachment, so only index 0 exists: -1 lies before the list and 1 is the
  // first position past its end.
  for (std::int64_t index : {-1, 1, 1000})
    EXPECT_TRUE(openAttachment(*store, id, index, hooks, downloads.string()).error().is(kItemNotFound)) << index;
  EXPECT_TRUE(openAttachment(*store, "acc-imap/none", 0, hooks, downloads.string()).error().is(kItemNotFound));
  // The rewritten entry has a name, a size and a type but nothing that leads to a cached file. The
  // statement has no WHERE clause, which is fine with one message stored.
  exec("UPDATE messages SET attachments = '[{\"name\":\"x\",\"size\":1,\"type\":\"t\"}]'");
  EXPECT_TRUE(openAttachment(*store, id, 0, hooks, downloads.string()).error().is(kItemNotFound));
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
  exec("DELETE FROM threads");  // the hand-edited row no longer matches its search row
}

TEST_F(OpenAttachmentTest, CleanUpKeepsReferencedFiles) {
  add(incoming({.id = "k@x", .files = {{"keep.txt", "keep me"}}}));
  // Saves content that no message lists; the returned hash is what File takes further down.
  auto orphan = store->saveFile("nobody refers to me");
  ASSERT_TRUE(orphan);
  // Age both files past the grace period.
  for (auto& e : std::filesystem::directory_iterator(store->files())) {
    // The two entries are the access time and the modification time, both set to one thousand
    // million seconds after the epoch, decades in the past.
    timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0);
  }
  // Copies the stored row under a new id with attachments that do not parse as JSON. The clean-up
  // has to get past such a row, still keep the file the good row refers to and still drop the
  // orphan.
  exec("INSERT INTO messages (id, thread_id, sender, recipients, cc, date, body, attachments) SELECT 'acc-imap/bad', "
       "thread_id, sender, recipients, cc, date, body, 'not json' FROM messages LIMIT 1");
  ASSERT_TRUE(store->CleanFiles());
  EXPECT_TRUE(store->File(sha256Hex("keep me")));
  EXPECT_TRUE(store->File(*orphan).error().is(kItemNotFound));
  exec("DELETE FROM messages WHERE id = 'acc-imap/bad'");
}

}  // namespace
}  // namespace velmora::mailtest
