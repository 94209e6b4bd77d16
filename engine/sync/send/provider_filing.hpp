#pragma once
// Providers whose SMTP service files every sent message in Sent by itself: filing our own copy
// there as well would show each sent message twice.
#include <string_view>

namespace velmora {

// True when the SMTP host, in lower case, is one of the providers' mail domains or ends with
// "." and one of them.
bool savesSentItself(std::string_view smtpHost);

}  // namespace velmora
