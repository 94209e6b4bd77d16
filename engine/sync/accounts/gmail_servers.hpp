#pragma once
// The only servers a Google account may connect to with its Google grant.
#include "core/store/mail_records.hpp"

namespace velmora {

inline Server gmailIMAP() { return Server{"imap.gmail.com", 993, "tls"}; }
inline Server gmailSMTP() { return Server{"smtp.gmail.com", 465, "tls"}; }

inline bool sameServer(const Server& a, const Server& b) {
  return a.host == b.host && a.port == b.port && a.security == b.security;
}

}  // namespace velmora
