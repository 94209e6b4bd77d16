/*
 * Checks how the data directory is derived from environment variables, and that an unusable
 * setting gives an empty path or an error instead of a substitute. Each test sets the variables
 * through a guard before it calls the resolver.
 */
#include "core/directories/data_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/environment_guard.hpp"

using namespace velmora;

namespace {

using EnvGuard = velmora::testing::EnvironmentGuard;

}  // namespace

TEST(DefaultDataDir, FollowsDataHomeThenHomeAndNeverASharedFolder) {
  struct Case {
    std::optional<std::string> xdg, home, tmpdir;
    std::string want;
  };
  // Unset and empty variables count alike. A relative XDG_DATA_HOME gives "" even though HOME is
  // usable, because it is an error and not a reason to fall back.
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
