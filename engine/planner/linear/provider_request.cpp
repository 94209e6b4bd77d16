#include "planner/linear/provider_request.hpp"

namespace velmora {

namespace {

constexpr std::size_t kMaxReply = 4 * 1024 * 1024;

}  // namespace

Result<std::string> providerPost(const web::Client& client, const std::string& url, const std::string& authorization,
                                 const std::string& jsonBody, std::stop_token stop) {
  web::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
  request.body = jsonBody;
  auto answer = client.send(request, stop);
  if (auto failure = providerFailure(answer)) return fail(*failure);
  // The client may allow more than the provider limit; the limit here is the one that counts.
  if (answer->overLimit || answer->body.size() > kMaxReply) return fail(providerTooLarge());
  return std::move(answer->body);
}

}  // namespace velmora
