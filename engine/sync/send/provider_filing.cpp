/*
 * Decides from the SMTP host name alone whether the provider files sent mail itself.
 */
#include "sync/send/provider_filing.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace velmora {

bool savesSentItself(std::string_view smtpHost, const std::vector<std::string>& domains) {
  std::string host(smtpHost);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view d : domains) {
    if (host == d) return true;
    // The dot check lets smtp.gmail.com match gmail.com, but not notgmail.com.
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

}  // namespace velmora
