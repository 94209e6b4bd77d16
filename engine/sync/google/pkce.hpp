#pragma once
// The proof key of a sign-in (PKCE with S256): a random verifier that only this engine knows and
// the challenge derived from it that the browser carries to Google.
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora {

// Unpadded URL-safe base64.
std::string base64Url(std::string_view bytes);

// 32 random bytes in unpadded URL-safe base64 (43 characters).
Result<std::string> newCodeVerifier();

// The unpadded URL-safe base64 of the verifier's SHA-256.
std::string codeChallenge(std::string_view verifier);

}  // namespace velmora
