/*
 * Decides whether an OAuth client identifier and secret are usable, both for the pair built into
 * the engine and for any other pair handed to checkedGoogleClient().
 */
#include "sync/google/google_client.hpp"

#include <algorithm>
#include <cctype>

namespace velmora {

namespace {

constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";
constexpr std::size_t kClientValueLimit = 256;

}  // namespace

bool acceptedClientId(std::string_view id) {
  if (!id.ends_with(kClientIdSuffix)) return false;
  std::string_view head = id.substr(0, id.size() - kClientIdSuffix.size());
  // A dot is refused in the part before the suffix, and so is an identifier that is the suffix
  // alone.
  return !head.empty() && std::all_of(head.begin(), head.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '_' || c == '-';
  });
}

Result<googleClient> checkedGoogleClient(std::string id, std::string secret) {
  // An empty identifier fails on the suffix, while an empty secret passes. The limit counts the
  // suffix too.
  if (!acceptedClientId(id) || id.size() > kClientValueLimit || secret.size() > kClientValueLimit)
    return fail(problem("Google sign-in is unavailable in this build. Contact the app publisher for an updated app."));
  return googleClient{std::move(id), std::move(secret)};
}

Result<googleClient> publisherGoogleClient() {
  // Set when the engine is configured (GOOGLE_OAUTH_CLIENT_ID and GOOGLE_OAUTH_CLIENT_SECRET).
  return checkedGoogleClient(VELMORA_GOOGLE_CLIENT_ID, VELMORA_GOOGLE_CLIENT_SECRET);
}

}  // namespace velmora
