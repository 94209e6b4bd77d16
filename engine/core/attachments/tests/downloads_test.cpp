/*
 * Checks where attachment copies land and how they are named, against real files in a temporary
 * folder made for each test. One group of tests drives writeUniqueFile through taken names, links
 * and unusable folders; the other drives downloadsFolder through environment variables and a
 * user-dirs.dirs file. The environment is process-wide, so the fixture's guard has to restore it
 * between tests.
 */
#include "core/attachments/downloads.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/environment_guard.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-dl-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a string literal.
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
  // What a test sets is put back when it ends, so that no later test finds a HOME or TMPDIR
  // naming the folder removed above.
  velmora::testing::EnvironmentGuard env;
};

TEST_F(TempFolder, NumbersCopiesInsteadOfOverwriting) {
  std::vector<std::string> paths;
  // The same name is asked for three times. The first copy keeps it and numbering starts at 2, so
  // the third becomes "notes (3).txt".
  for (std::string content : {"one", "two", "three"}) {
    auto p = writeUniqueFile(dir, "notes.txt", content);
    ASSERT_TRUE(p) << p.error().text();
    paths.push_back(*p);
  }
  EXPECT_EQ(paths[0], dir + "/notes.txt");
  EXPECT_EQ(paths[1], dir + "/notes (2).txt");
  EXPECT_EQ(paths[2], dir + "/notes (3).txt");
  EXPECT_EQ(slurp(paths[0]), "one");
  EXPECT_EQ(slurp(paths[2]), "three");
  struct stat st {};
  ASSERT_EQ(::stat(paths[1].c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no extension to keep at the end, the number goes after the whole name.
  auto bare = writeUniqueFile(dir, "README", "x");
  auto bare2 = writeUniqueFile(dir, "README", "y");
  ASSERT_TRUE(bare && bare2);
  EXPECT_EQ(*bare2, dir + "/README (2)");
}

// A folder that cannot take the file is told as a sentence: where, why, and what to do.
TEST_F(TempFolder, AFolderThatCannotTakeTheFileIsToldWithItsRemedy) {
  { std::ofstream(dir + "/plain-file") << "x"; }
  struct Case {
    std::string folder, reason;
  };
  // The second path runs through a regular file, which the system reports as ENOTDIR rather than
  // ENOENT, yet the user must be told the same reason for both.
  for (const auto& c : {Case{dir + "/missing", "the folder doesn't exist"},
                        Case{dir + "/plain-file/below", "the folder doesn't exist"}}) {
    SCOPED_TRACE(c.folder);
    auto p = writeUniqueFile(c.folder, "report.pdf", "x");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(kProblem));
    EXPECT_EQ(p.error().text(), "Couldn't save \"report.pdf\" in " + c.folder + ": " + c.reason +
                                    ". Choose another Downloads folder in your desktop's settings, or make this one "
                                    "writable, then open the attachment again.");
  }
}

TEST_F(TempFolder, NeverWritesThroughAPlantedLink) {
  std::string victim = dir + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The link occupies the name "a.txt", so it has to count as taken even though it is not a
  // regular file. Opening it for writing would replace the contents of the victim.
  fs::create_symlink(victim, dir + "/a.txt");
  auto p = writeUniqueFile(dir, "a.txt", "payload");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir + "/a (2).txt");
  EXPECT_EQ(slurp(victim), "keep");
}

TEST_F(TempFolder, MissingFolderIsAnError) {
  EXPECT_FALSE(writeUniqueFile(dir + "/nope", "a.txt", "x"));
}

TEST_F(TempFolder, DownloadsFolderFollowsTheEnvironment) {
  // This folder does not exist, and the test expects the path back exactly as given.
  env.set("VELMORA_DOWNLOADS", "/somewhere/unchecked");
  EXPECT_EQ(downloadsFolder(), "/somewhere/unchecked");
  env.set("VELMORA_DOWNLOADS", "");
  env.set("HOME", dir);
  // A distinct TMPDIR makes any fallback to a temporary folder show up as a wrong path.
  env.set("TMPDIR", "/var/tmp-x");
  // Without this variable the settings are looked for under HOME, here the test's own folder, so
  // the settings of whoever runs the test cannot change the result.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directory(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/Downloads");
  EXPECT_EQ(downloadsFolder(), dir + "/Downloads");  // a link to a folder is fine
  fs::remove(dir + "/Downloads");
}

// The folder comes from the user's folder settings, which may name a localised folder, else it
// is ~/Downloads; a missing folder is made, and a temporary folder is never used.
TEST_F(TempFolder, DownloadsFolderFollowsTheUserFolderSettings) {
  env.set("VELMORA_DOWNLOADS", "");
  env.set("HOME", dir);
  env.set("TMPDIR", "/var/tmp-x");
  struct Case {
    const char* what;
    std::string settings;  // user-dirs.dirs text; empty: no file
    bool ownConfigFolder;  // XDG_CONFIG_HOME set rather than ~/.config
    std::string expected;
  };
  // The settings text holds $HOME literally, and the expected paths show it replaced by the test
  // folder. In the escaped case the backslashes before the quotes disappear, and the missing
  // parent "mine" has to be made too. Naming home itself or giving a relative path falls back to
  // ~/Downloads.
  const Case cases[] = {
      {"no settings", "", false, dir + "/Downloads"},
      {"localised", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                    "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", false, dir + "/Téléchargements"},
      {"own configuration folder", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", true, dir + "/Descargas"},
      {"absolute and escaped", "XDG_DOWNLOAD_DIR=\"" + dir + "/mine/\\\"quoted\\\"\"\n", false,
       dir + "/mine/\"quoted\""},
      {"turned off by naming home", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", false, dir + "/Downloads"},
      {"relative path ignored", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", false, dir + "/Downloads"},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", false,
       dir + "/two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string config = c.ownConfigFolder ? dir + "/conf" : dir + "/.config";
    // Both possible configuration folders go before each case, or a settings file from an earlier
    // one could decide this one.
    fs::remove_all(dir + "/conf");
    fs::remove_all(dir + "/.config");
    if (c.ownConfigFolder) env.set("XDG_CONFIG_HOME", config);
    else env.set("XDG_CONFIG_HOME", std::nullopt);
    if (!c.settings.empty()) {
      fs::create_directories(config);
      std::ofstream(config + "/user-dirs.dirs") << c.settings;
    }
    // Several cases expect the same ~/Downloads, so it is removed first; otherwise the directory
    // check below could pass on a folder left by an earlier case.
    fs::remove_all(c.expected);
    EXPECT_EQ(downloadsFolder(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected)) << "the folder was not made";
    // Asks for the folder a second time, now that it exists. The folder is new and empty, so the
    // file keeps its plain name without a number.
    auto saved = writeUniqueFile(downloadsFolder(), "a.txt", "x");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, c.expected + "/a.txt");
  }
}

}  // namespace
