/*
 * Exercises the attachment cache on a real folder: saving, reading back, refusing altered files,
 * and cleaning up by age. The tests reach behind the cache to rewrite stored bytes or set
 * modification times, then check what a later save, read or clean does. No test waits for time to
 * pass; ages are written into the files and compared with the current clock.
 */
#include "core/attachments/file_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace velmora;
namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-cache-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root); }

  // Builds a new object on each call with the same folder and key, so whatever one call leaves for
  // the next must come from disk.
  FileCache cache() const { return FileCache(root + "/attachments", std::vector<std::uint8_t>(32, 7)); }
  std::string path(const std::string& name) const { return root + "/attachments/" + name; }
  // Returns the sealed bytes as stored, without decrypting or checking them.
  std::string raw(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates and rewrites the entry in place, skipping the cache's temporary file and rename, so
  // damaged contents can sit under a valid name.
  void overwrite(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Ages a file without waiting: sets its modification time `age` into the past.
  void age(const std::string& name, seconds by) const {
    auto when = system_clock::now() - by;
    auto s = std::chrono::duration_cast<seconds>(when.time_since_epoch()).count();
    // Sets access and modification time together, in whole seconds; clean looks at the
    // modification time only.
    timespec times[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  system_clock::time_point mtime(const std::string& name) const {
    struct stat st {};
    ::lstat(path(name).c_str(), &st);
    // Drops the nanoseconds, so the result can be up to a second early; callers need to compare
    // with a wider margin.
    return system_clock::time_point{seconds{st.st_mtim.tv_sec}};
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(root + "/attachments")) ++n;
    return n;
  }

  std::string root;
};

TEST_F(CacheTest, EqualContentIsStoredOnceSealedAndPrivate) {
  auto a = cache().save("hello attachment");
  auto b = cache().save("hello attachment");
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, sha256Hex("hello attachment"));
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
  // The 16 bytes of text plus 28 of sealing make 44 bytes on disk.
  EXPECT_EQ(raw(*a).size(), std::string("hello attachment").size() + kSealOverhead);
  EXPECT_EQ(raw(*a).find("hello"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path(*a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/attachments").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = cache().read(*a);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "hello attachment");
}

TEST_F(CacheTest, TamperedOrRenamedFilesAreRefused) {
  auto a = cache().save("first content");
  auto b = cache().save("other content");
  ASSERT_TRUE(a && b);
  std::string sealedB = raw(*b);

  std::string flipped = raw(*a);
  // The 13 bytes of text are sealed into 41, so index 20 is inside the file; flipping one bit
  // keeps the size and leaves only the seal to notice.
  flipped[20] ^= 1;
  overwrite(*a, flipped);
  auto r = cache().read(*a);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kItemNotFound));
  EXPECT_FALSE(r.error().is(kRequestInvalid));  // the cipher's own authentication failure

  // A valid sealed file moved under another valid name fails because the name is sealed in.
  overwrite(*a, sealedB);
  r = cache().read(*a);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kItemNotFound));

  // A different key opens nothing.
  FileCache stranger(root + "/attachments", std::vector<std::uint8_t>(32, 8));
  // This entry is intact and under its own name, so the key is the only thing that can make the
  // read fail.
  EXPECT_FALSE(stranger.read(*b));
}

TEST_F(CacheTest, ReadRefusesWhatIsNotAPlainCacheFile) {
  auto a = cache().save("x");
  ASSERT_TRUE(a);
  // Swapping three characters for "../" keeps the length at 64, so the hexadecimal check has to
  // refuse it. The next line has 63 characters and fails on length, and the one after is well
  // formed but names no file.
  EXPECT_TRUE(cache().read("../" + a->substr(3)).error().is(kItemNotFound));
  EXPECT_TRUE(cache().read(a->substr(1)).error().is(kItemNotFound));
  EXPECT_TRUE(cache().read(std::string(64, 'a')).error().is(kItemNotFound));
  std::string linked = std::string(64, 'b');
  // The link points at a genuine cache file; read uses lstat, which sees the link itself and not
  // its target, so it is still refused.
  fs::create_symlink(path(*a), path(linked));
  EXPECT_TRUE(cache().read(linked).error().is(kItemNotFound));
  std::string dir = std::string(64, 'c');
  fs::create_directory(path(dir));
  EXPECT_TRUE(cache().read(dir).error().is(kItemNotFound));
  std::string big = std::string(64, 'd');
  fs::resize_file(path(*a), 0);
  { std::ofstream(path(big)) << ""; }
  // Grows the file to one byte over the cap without writing that much data; read refuses it by
  // size before opening it.
  fs::resize_file(path(big), kCacheFileMaxBytes + 1);
  EXPECT_TRUE(cache().read(big).error().is(kRequestInvalid));
}

TEST_F(CacheTest, ReusingAFileRefreshesItsAgeAndRepairsATornOne) {
  auto a = cache().save("reused content");
  ASSERT_TRUE(a);
  // An hour is far beyond the 60-second grace, so unless the second save renews the time, the
  // clean-up below would delete the file.
  age(*a, seconds(3600));
  ASSERT_TRUE(cache().save("reused content"));
  EXPECT_GT(mtime(*a), system_clock::now() - seconds(60));
  // The clean-up at this moment must keep it even though nothing refers to it yet.
  ASSERT_TRUE(cache().clean({}, system_clock::now()));
  EXPECT_TRUE(fs::exists(path(*a)));

  // A half-written file under the right name is replaced on the next save instead of reused.
  overwrite(*a, raw(*a).substr(0, 10));
  // The torn entry has 10 bytes where 14 + 28 = 42 are expected, so save writes a new file and
  // renames it over the old one.
  ASSERT_TRUE(cache().save("reused content"));
  auto back = cache().read(*a);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "reused content");
}

TEST_F(CacheTest, CleanUpRemovesOnlyOldUnreferencedEntries) {
  auto kept = cache().save("referenced");
  auto young = cache().save("young");
  auto old = cache().save("old");
  ASSERT_TRUE(kept && young && old);
  { std::ofstream(path("tmp-abandoned")) << "x"; }
  age(*kept, seconds(3600));
  // With a grace of 60 seconds, 30 keeps this entry although nothing refers to it, while 120 lets
  // the next two go. The hour-old entry survives only because it is in the referenced set.
  age(*young, seconds(30));
  age(*old, seconds(120));
  // A leftover temporary file follows the same age rule, as clean does not look at the form of a
  // name.
  age("tmp-abandoned", seconds(120));
  ASSERT_TRUE(cache().clean({*kept}, system_clock::now()));
  EXPECT_TRUE(fs::exists(path(*kept)));
  EXPECT_TRUE(fs::exists(path(*young)));
  EXPECT_FALSE(fs::exists(path(*old)));
  EXPECT_FALSE(fs::exists(path("tmp-abandoned")));

  FileCache missing(root + "/never-made", std::vector<std::uint8_t>(32, 7));
  // A cache folder that was never created counts as already clean, not as an error.
  EXPECT_TRUE(missing.clean({}, system_clock::now()));
}

}  // namespace
