#pragma once
// The sentences a user sees when a call to an outside provider (Google, Linear) fails, and the
// one mapping of a finished exchange to them, shared by every caller.
#include <optional>

#include "core/base/error.hpp"
#include "core/https_client/https_client.hpp"

namespace velmora {

inline constexpr const char* kProviderUnreachable =
    "Could not reach the provider. Check your connection; refresh before retrying a meeting creation.";

// No answer at all gives the unreachable sentence, a status outside 200..299 its own sentence;
// a 2xx answer gives none.
std::optional<Error> providerFailure(const Result<web::Response>& answer);

// The sentence for a body over the caller's limit.
Error providerTooLarge();
// The sentence for a reply that does not decode.
Error providerInvalidResponse();

}  // namespace velmora
