#pragma once
// Notification services may read a notification's body as markup (a few tags such as <b> and
// <a href>). The body the page hands over is plain text, and part of it (a sender's name, a
// subject) comes from strangers, so it travels escaped and is shown exactly as written.
#include <string>
#include <string_view>

namespace velmora::desktop {

// `text` with "&", "<" and ">" written as entities, as the notification protocol asks of body text.
std::string escapeNotificationBody(std::string_view text);

}  // namespace velmora::desktop
