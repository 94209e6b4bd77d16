#include "core/directories/data_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// Sets (or unsets) environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DefaultDataDir, FollowsDataHomeThenHomeAndNeverASharedFolder) {
  struct Case {
    std::optional<std::string> xdg, home, tmpdir;
    std::string want;
  };
  for (const Case& c : {
           Case{"/cfg", "/home/u", "/t", "/cfg/dev.velmora.local"},
           Case{"", "/home/u", "/t", "/home/u/.local/share/dev.velmora.local"},
           Case{std::nullopt, "/home/u", std::nullopt, "/home/u/.local/share/dev.velmora.local"},
           Case{std::nullopt, std::nullopt, "/t", ""},
           Case{std::nullopt, "", "", ""},
           Case{"relative/cfg", "/home/u", "/t", ""},
       }) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(defaultDataDir(), c.want);
  }
}

TEST(UserDataHome, MissingIsAnError) {
  EnvGuard env;
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto dir = userDataHome();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "neither $XDG_DATA_HOME nor $HOME are defined");
}
