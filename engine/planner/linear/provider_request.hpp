#pragma once
// One JSON exchange with an outside planning service, with the fixed sentences the user sees
// for each way it can fail: no answer, a status outside 200..299, an oversized or unreadable
// body. The body of a non-2xx answer is not used; a client built with `bodyOnlyOn2xx` does not
// even read it.
#include <stop_token>
#include <string>

#include "core/base/error.hpp"
#include "core/https_client/https_client.hpp"
#include "core/https_client/provider_failures.hpp"

namespace velmora {

// The reply body of a POST of `jsonBody` to `url` with the Authorization value exactly as given
// and Content-Type application/json. Bodies over 4 MiB are refused.
Result<std::string> providerPost(const web::Client& client, const std::string& url, const std::string& authorization,
                                 const std::string& jsonBody, std::stop_token stop);

}  // namespace velmora
