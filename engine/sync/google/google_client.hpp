#pragma once
// The OAuth client of the desktop sign-in: the identifier and secret this build was made with.
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace velmora {

struct googleClient {
  std::string ClientID;
  std::string ClientSecret;
  void describe(json::Fields& f) { f("clientId", ClientID)("clientSecret", ClientSecret); }
};

// Letters, digits, "_" or "-", then Google's suffix for OAuth client identifiers. Stored grants
// are held to the same rule, so a grant can never send its refresh token to another client.
bool acceptedClientId(std::string_view id);

// The identifier and secret when both are usable (identifier accepted and at most 256 bytes,
// secret at most 256 bytes), otherwise the "unavailable in this build" problem.
Result<googleClient> checkedGoogleClient(std::string id, std::string secret);

// The client this build was configured with (empty when it was built without one).
Result<googleClient> publisherGoogleClient();

}  // namespace velmora
