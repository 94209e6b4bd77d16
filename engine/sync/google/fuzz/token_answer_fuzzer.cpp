// Token answers and profile addresses come from the network, grants from the keychain: reading
// them must never crash, and an accepted answer always carries an access token.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/google/authorization_request.hpp"
#include "sync/google/gmail_profile.hpp"
#include "sync/google/google_secret.hpp"
#include "sync/google/token_endpoint.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  web::Response response;
  response.status = 200;
  response.body = text;
  auto answer = readTokenAnswer(response, std::chrono::system_clock::now());
  if (answer && answer->token.accessToken.empty()) std::abort();
  (void)decodeGoogleSecret(text);
  (void)plainMailAddress(text);
  (void)grantsScopes(text, true);
  return 0;
}
