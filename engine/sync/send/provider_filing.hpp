#pragma once
// Providers whose SMTP service files every sent message in Sent by itself: filing our own copy
// there as well would show each sent message twice.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Google's consumer mail domain and its alternative one, Microsoft's consumer mail domain and
// that of its business mail suite.
inline const std::vector<std::string> kSelfFilingDomains{"gmail.com", "googlemail.com", "outlook.com",
                                                          "office365.com"};

// True when the SMTP host, in lower case, is one of the providers' mail domains or ends with
// "." and one of them.
bool savesSentItself(std::string_view smtpHost, const std::vector<std::string>& domains = kSelfFilingDomains);

}  // namespace velmora
