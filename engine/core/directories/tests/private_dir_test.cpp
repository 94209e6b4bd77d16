/*
 * Exercises the directory helper against a real temporary file system: creation with parents,
 * tightening of a wide mode, and refusal of links and files. The refusals also check the error
 * text, which tells a wrong kind of entry from a failed system call.
 */
#include "core/directories/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

using namespace velmora;
using velmora::testing::TempDir;

namespace {
// Uses lstat so that a link would report itself and not its target. The mask keeps the set-id and
// sticky bits, so a stray one would fail the comparison with 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}
}  // namespace

TEST(PrivateDir, CreatesMissingDirectoryAndParentsPrivate) {
  TempDir tmp;
  std::string path = tmp / "a/b/data";
  ASSERT_TRUE(privateDir(path));
  EXPECT_EQ(modeOf(path), 0700);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);  // parents are created private as well
}

TEST(PrivateDir, TightensAnExistingWideDirectory) {
  TempDir tmp;
  std::string path = tmp / "data";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The mode passed to mkdir is narrowed by the umask; chmod is not, so the directory surely
  // starts at 0755.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_TRUE(privateDir(path));
  EXPECT_EQ(modeOf(path), 0700);
}

TEST(PrivateDir, RefusesWhatIsNotARealDirectory) {
  TempDir tmp;
  std::string real = tmp / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  std::string link = tmp / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string file = tmp / "file";
  std::ofstream(file) << "x";
  std::string dangling = tmp / "dangling";
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), dangling.c_str()), 0);

  // With a trailing slash, lstat would follow the link and see a real directory.
  for (const std::string& path : {link, link + "/", link + "//", file, dangling}) {
    SCOPED_TRACE(path);
    auto result = privateDir(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "mail data must be stored in a real directory");
  }
  // The link's target keeps its mode: nothing was changed through the link.
  EXPECT_EQ(modeOf(real), 0755);
}

TEST(PrivateDir, AFileAsParentGivesTheSystemError) {
  TempDir tmp;
  std::string file = tmp / "file";
  std::ofstream(file) << "x";
  // Creating "file" gives EEXIST, which is tolerated, so the failure comes from the next component
  // with ENOTDIR.
  auto result = privateDir(file + "/data");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text(), "mail data must be stored in a real directory");
  EXPECT_NE(result.error().text().find("Not a directory"), std::string::npos) << result.error().text();
}
