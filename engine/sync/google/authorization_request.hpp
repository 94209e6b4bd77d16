#pragma once
// What a sign-in asks Google for: the scopes, and the address the browser opens.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Full mail access, the one scope that lets IMAP and SMTP in.
inline constexpr std::string_view kMailScope = "https://mail.google.com/";
// A calendar grant adds events, free/busy and the read-only calendar list, in this order.
inline constexpr std::string_view kCalendarScopes[] = {
    "https://www.googleapis.com/auth/calendar.events",
    "https://www.googleapis.com/auth/calendar.events.freebusy",
    "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
};

// The scopes of a mail sign-in, or of a calendar grant.
std::vector<std::string> requestedScopes(bool calendar);

// Whether a token answer's scope text (scopes separated by white space) holds every scope asked for.
bool grantsScopes(std::string_view granted, bool calendar);

struct AuthorizationRequest {
  std::string endpoint;  // Google's authorisation page
  std::string clientId;
  std::string redirect;  // the loopback callback
  std::string state;
  std::string challenge;  // S256 of the verifier
  bool calendar = false;
};

// The endpoint, "?" and the form-encoded parameters: code flow, offline access, forced consent.
std::string authorizationUrl(const AuthorizationRequest& request);

}  // namespace velmora
