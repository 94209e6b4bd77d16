// The private data directory: where it is, and that only a real directory with mode 0700 passes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/data_dir.hpp"
#include "tests/scratch_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

using Scratch = testing::ScratchDir;

// Uses lstat so that a link reports its own mode and not its target's. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a stray one would fail the comparison with
// 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DataDir, UnderTheUsersDataHome) {
  // Builds a fake environment lookup that owns its map and answers an empty string for an unset
  // name.
  auto env = [](std::map<std::string, std::string> values) {
    return [values](const char* name) {
      auto it = values.find(name);
      return it == values.end() ? std::string() : it->second;
    };
  };
  // The trailing slash in "/data/" must not produce a double slash.
  EXPECT_EQ(appDataDir(env({{"XDG_DATA_HOME", "/data/"}, {"HOME", "/home/u"}}), "dev.velmora.local").value(),
            "/data/dev.velmora.local");
  EXPECT_EQ(appDataDir(env({{"HOME", "/home/u"}}), "dev.velmora.local").value(), "/home/u/.local/share/dev.velmora.local");
  // A relative XDG_DATA_HOME is ignored in favour of HOME.
  EXPECT_EQ(appDataDir(env({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}), "id").value(), "/home/u/.local/share/id");
  EXPECT_FALSE(appDataDir(env({}), "id"));
}

TEST(DataDir, CreatedWithParentsAndMadePrivate) {
  Scratch s;
  fs::path dir = s.dir / "a" / "b" / "dev.velmora.local";
  ASSERT_TRUE(preparePrivateDir(dir.string()));
  EXPECT_EQ(modeOf(dir), 0700u);

  // An existing directory is tightened from 0755 to 0700. The mode is set explicitly because the
  // one given at creation depends on the umask.
  fs::path open = s.dir / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(preparePrivateDir(open.string() + "/"));
  EXPECT_EQ(modeOf(open), 0700u);
}

TEST(DataDir, LinksAndFilesAreRefused) {
  Scratch s;
  fs::path target = s.dir / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::path link = s.dir / "link";
  fs::create_directory_symlink(target, link);
  auto r = preparePrivateDir(link.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "app data must be a real directory");
  r = preparePrivateDir(link.string() + "/");
  EXPECT_FALSE(r) << "a trailing slash does not look through the link";
  EXPECT_EQ(modeOf(target), 0755u) << "the link's target is left alone";

  fs::path file = s.dir / "file";
  std::ofstream(file) << "x";
  r = preparePrivateDir(file.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("File exists"), std::string::npos) << r.error();

  // A link to nowhere gets the same refusal as a link to a directory, so the target's existence
  // makes no difference.
  fs::path dangling = s.dir / "dangling";
  fs::create_symlink(s.dir / "nowhere", dangling);
  EXPECT_EQ(preparePrivateDir(dangling.string()).error(), "app data must be a real directory");
}

}  // namespace
}  // namespace velmora::desktop
