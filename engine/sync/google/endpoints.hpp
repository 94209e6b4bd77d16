#pragma once
// Where Google's services are, and how long a call to them may take. The defaults are Google's
// published addresses; tests point every one of them at stand-ins on loopback.
#include <chrono>
#include <functional>
#include <string>

#include "core/store/account_mail_records.hpp"

namespace velmora {

struct GoogleEndpoints {
  // OAuth 2.0: the page the browser opens, and the endpoint that trades codes and refresh tokens.
  std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
  // The Gmail API call that names the signed-in address.
  std::string profile = "https://gmail.googleapis.com/gmail/v1/users/me/profile";
  // Base of the Calendar API: its paths ("/calendar/v3/...") are appended.
  std::string calendarApi = "https://www.googleapis.com";
  // The only mail servers a Google account may hand its access token to.
  Server imap{"imap.gmail.com", 993, "tls"};
  Server smtp{"smtp.gmail.com", 465, "tls"};
};

struct GoogleSettings {
  GoogleEndpoints endpoints{};
  // Every web call to Google: the whole exchange, redirects never followed.
  std::chrono::milliseconds callLimit{30000};
  // The clock that access-token lifetimes are measured against.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

inline bool sameServer(const Server& a, const Server& b) {
  return a.host == b.host && a.port == b.port && a.security == b.security;
}

}  // namespace velmora
