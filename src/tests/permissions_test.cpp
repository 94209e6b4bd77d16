// What each window's pages may call of the shell, and which addresses the opener hands on.
#include <gtest/gtest.h>

#include "bundle/permissions.hpp"

namespace velmora::desktop {
namespace {

// Goes from name to operation to window label, the two steps that decide a page's call. The notch
// gets listen and unlisten alone. Labels are compared exactly, so "Main" gets nothing, like an
// unknown window.
TEST(Permissions, MailWindowMayUseTheShellTheNotchOnlyListens) {
  struct Case {
    const char* name;
    bool main, notch;
  } cases[] = {
      {"shell:listen", true, true},
      {"shell:unlisten", true, true},
      {"shell:emit", true, false},
      {"shell:open_url", true, false},
      {"shell:notify", true, false},
      {"shell:notification_permission", true, false},
      {"shell:set_badge_count", true, false},
      {"shell:set_window_theme", true, false},
      {"shell:popup_menu", true, false},
      {"shell:start_window_drag", true, false},
      {"shell:quit", true, false},
  };
  for (const auto& c : cases) {
    ShellOperation op;
    // The lookup fills op through its reference, so the test must stop on failure before the
    // checks below read it.
    ASSERT_TRUE(shellOperationNamed(c.name, op)) << c.name;
    EXPECT_EQ(permitted("main", op), c.main) << c.name;
    EXPECT_EQ(permitted("notch", op), c.notch) << c.name;
    EXPECT_FALSE(permitted("other", op)) << c.name;
    EXPECT_FALSE(permitted("Main", op)) << c.name;
  }
  ShellOperation op;
  // Names need the prefix and the exact case; the prefix alone names no operation.
  for (const char* unknown : {"shell:spawn", "shell:execute", "shell:kill", "shell:LISTEN", "listen", "shell:"})
    EXPECT_FALSE(shellOperationNamed(unknown, op)) << unknown;
}

TEST(Permissions, OpenerHandsOnOnlyWebAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/path?q=1", true},
      {"http://example.com", true},
      {"https://", true},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"tel:+331234", false},
      {"javascript:alert(1)", false},
      {"HTTPS://EXAMPLE.COM", false},
      {" https://example.com", false},
      {"velmora://localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openerUrlAllowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace velmora::desktop
