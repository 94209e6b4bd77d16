#pragma once
// A Google grant as it is kept in the keychain: the client that obtained it, its refresh token
// and, for a calendar grant, the version of the calendar scopes it was granted with. The mail
// grant lies under the account id, the calendar grant under "calendar:" and the account id.
#include <cstdint>
#include <string>

#include "core/base/error.hpp"
#include "sync/google/google_client.hpp"

namespace velmora {

struct googleSecret {
  googleClient client;
  std::string RefreshToken;
  std::int64_t CalendarScopesVersion = 0;
  void describe(json::Fields& f) {
    f("clientId", client.ClientID)("clientSecret", client.ClientSecret)("refreshToken", RefreshToken)(
        "calendarScopesVersion", CalendarScopesVersion, json::omitEmpty);
  }
};

// The scopes version of a calendar grant made with today's calendar scopes.
inline constexpr std::int64_t kCalendarScopesVersion = 1;

std::string encodeGoogleSecret(const googleSecret& grant);
Result<googleSecret> decodeGoogleSecret(std::string_view stored);

}  // namespace velmora
