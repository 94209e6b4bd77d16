/*
 * Turns a grant into its keychain text and back; when decoding fails, the partly filled grant is
 * dropped.
 */
#include "sync/google/google_secret.hpp"

namespace velmora {

std::string encodeGoogleSecret(const googleSecret& grant) { return json::encode(grant).text; }

Result<googleSecret> decodeGoogleSecret(std::string_view stored) {
  googleSecret grant;
  if (auto decoded = json::decode(stored, grant); !decoded) return fail(decoded.error());
  return grant;
}

}  // namespace velmora
