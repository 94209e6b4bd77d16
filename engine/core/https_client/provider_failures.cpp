/*
 * Maps a finished exchange to the error a user reads, or to nothing when the status is a success.
 */
#include "core/https_client/provider_failures.hpp"

#include <fmt/format.h>

namespace velmora {

std::optional<Error> providerFailure(const Result<web::Response>& answer) {
  if (!answer) return problem(kProviderUnreachable);
  // Both 200 and 299 count as success; a 302 fails, since redirects are not followed.
  if (answer->status < 200 || answer->status > 299)
    return problem(fmt::format(
        "Provider returned HTTP {}. Check authorization, API access, or rate limits, then refresh before retrying.",
        answer->status));
  return std::nullopt;
}

Error providerTooLarge() { return problem("Provider response exceeded the safe size limit."); }

Error providerInvalidResponse() { return problem("Provider returned an invalid response."); }

}  // namespace velmora
