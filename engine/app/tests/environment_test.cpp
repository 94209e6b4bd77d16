/*
 * Pins two readings of environment text: envSwitch is on for the value 1 alone, and splitOrigins
 * cuts at commas, drops empty pieces and never trims.
 */
#include "app/environment.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace velmora;

TEST(EnvSwitch, OnlyExactlyOneIsOn) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{"1 ", false},
                        Case{"yes", false}, Case{"01", false}, Case{"", false}}) {
    ::setenv("ENV_SWITCH_UNDER_TEST", c.value, 1);
    EXPECT_EQ(envSwitch("ENV_SWITCH_UNDER_TEST"), c.on) << "'" << c.value << "'";
  }
  ::unsetenv("ENV_SWITCH_UNDER_TEST");
  // The loop's last row set the variable to empty text; here it is absent, a different state that
  // must also read as off.
  EXPECT_FALSE(envSwitch("ENV_SWITCH_UNDER_TEST"));
}

TEST(SplitOrigins, DropsEmptyPiecesAndKeepsBlanks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitOrigins(""), V{});
  EXPECT_EQ(splitOrigins(",,http://localhost:5173,"), V{"http://localhost:5173"});
  EXPECT_EQ(splitOrigins("https://a.test, https://b.test"), (V{"https://a.test", " https://b.test"}));
  EXPECT_EQ(splitOrigins(" "), V{" "});
  EXPECT_EQ(splitOrigins("a,,b"), (V{"a", "b"}));
}
