#include "webview/notification_markup.hpp"

#include <gtest/gtest.h>

#include <string>

using velmora::desktop::escapeNotificationBody;

namespace {

// A previewed notification's body holds a stranger's sender name and subject: a service that
// reads markup must show them as text, never as a link, bold type or an entity.
TEST(NotificationBody, MarkupFromAMessageIsShownAsText) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : {
           Case{"Ann: Lunch on Monday", "Ann: Lunch on Monday"},
           Case{"<a href=\"https://evil.example/\">Bank</a>: <b>Pay now</b>",
                "&lt;a href=\"https://evil.example/\"&gt;Bank&lt;/a&gt;: &lt;b&gt;Pay now&lt;/b&gt;"},
           Case{"Tom & Jerry: &amp; &lt;i&gt;", "Tom &amp; Jerry: &amp;amp; &amp;lt;i&amp;gt;"},
           Case{"<img src=\"file:///etc/passwd\"/>", "&lt;img src=\"file:///etc/passwd\"/&gt;"},
           Case{"caf\xC3\xA9 \xE2\x80\xAE <>", "caf\xC3\xA9 \xE2\x80\xAE &lt;&gt;"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeNotificationBody(c.in), c.want);
  }
}

}  // namespace
