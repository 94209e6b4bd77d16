#include "planner/linear/provider_request.hpp"

#include <fmt/format.h>

namespace velmora {

namespace {

constexpr std::size_t kMaxReply = 4 * 1024 * 1024;

}  // namespace

Error providerInvalidResponse() { return problem("Provider returned an invalid response."); }

Result<std::string> providerPost(const web::Client& client, const std::string& url, const std::string& authorization,
                                 const std::string& jsonBody, std::stop_token stop) {
  web::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
  request.body = jsonBody;
  auto answer = client.send(request, stop);
  if (!answer)
    return fail(
        problem("Could not reach the provider. Check your connection; refresh before retrying a meeting creation."));
  if (answer->status < 200 || answer->status > 299)
    return fail(problem(fmt::format(
        "Provider returned HTTP {}. Check authorization, API access, or rate limits, then refresh before retrying.",
        answer->status)));
  // The client may allow more than the provider limit; the limit here is the one that counts.
  if (answer->overLimit || answer->body.size() > kMaxReply)
    return fail(problem("Provider response exceeded the safe size limit."));
  return std::move(answer->body);
}

}  // namespace velmora
