#pragma once
// The bridge proves each answer: an HMAC-SHA256 over the client's fresh nonce, the request it
// answers and the answer, keyed with the proof key of the locator. The request is part of it so
// that a relay between the two can neither pass off the answer to a request it sent in the
// client's place (another tool, other arguments) as the answer to the client's own. Unlike the bearer token, that key is never sent, so a
// process that took over a port a stopped engine left in its locator cannot make the proof even
// from a request it received; the `--mcp` client trusts no answer without it.
#include <string>
#include <string_view>

namespace velmora {

inline constexpr const char* kBridgeProofHeader = "X-Velmora-Proof";
// A random text the client sends with each request, so that no old answer can be replayed.
inline constexpr const char* kBridgeNonceHeader = "X-Velmora-Nonce";

// Lower-case hexadecimal HMAC-SHA256 of the nonce, the SHA-256 of the request body exactly as
// sent, the status and the answer body.
std::string bridgeProof(std::string_view key, std::string_view nonce, std::string_view request, int status,
                        std::string_view answer);

// Compares in constant time for equal lengths; different lengths fail at once.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace velmora
