/*
 * Checks how a shortcut written as text, such as Ctrl+Shift+S, is read into modifier flags and one
 * key, and which texts are refused.
 */
#include "commands/menu_accelerator.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop {
namespace {

struct Case {
  const char* text;
  bool ok;
  bool control, shift, alt;
  const char* key;
};

TEST(MenuAccelerator, ReadsWhatThePagesSend) {
  // In "CmdOrCtrl++" the last plus is the key itself, while "Ctrl+" has no key and is refused. A
  // single letter comes back in lower case, and named keys such as F10 keep their spelling.
  const Case cases[] = {
      {"CmdOrCtrl+R", true, true, false, false, "r"},
      {"Shift+CmdOrCtrl+R", true, true, true, false, "r"},
      {"Ctrl+Shift+S", true, true, true, false, "s"},
      {"Backspace", true, false, false, false, "Backspace"},
      {"Alt+F10", true, false, false, true, "F10"},
      {"CmdOrCtrl++", true, true, false, false, "+"},
      {"ctrl+e", true, true, false, false, "e"},
      {"", false, false, false, false, ""},
      {"Shift", false, false, false, false, ""},
      {"Ctrl+", false, false, false, false, ""},
      {"Ctrl+A+B", false, false, false, false, ""},
      {"Hyper+A", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto got = parseMenuAccelerator(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // A refused text has no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->control, c.control) << c.text;
    EXPECT_EQ(got->shift, c.shift) << c.text;
    EXPECT_EQ(got->alt, c.alt) << c.text;
    EXPECT_EQ(got->key, c.key) << c.text;
  }
}

}  // namespace
}  // namespace velmora::desktop
