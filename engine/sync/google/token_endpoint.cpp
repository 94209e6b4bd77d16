/*
 * Trades an authorisation code or a refresh token for an access token at Google's token endpoint.
 * Both calls only build a form; one shared routine posts it and passes the answer to
 * readTokenAnswer, which turns the relative lifetime into an absolute expiry. Failures carry a
 * mark where the cause is known, unreachable for transport errors and 5xx, refused for 400 and
 * 401, so callers can tell them apart.
 */
#include "sync/google/token_endpoint.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/json/record.hpp"

namespace velmora {

namespace {

// The members of a token answer that matter; every other member is Google's business.
struct AnswerFields {
  // Empty optionals stand for members that are absent or of the wrong type; readTokenAnswer
  // decides which of them it can do without.
  std::optional<std::string> accessToken, refreshToken, scope;
  std::optional<double> lifetime;
};

// A member of the wrong type is skipped, not reported: an expires_in sent as the string "3600"
// leaves lifetime empty, and the assumed lifetime applies.
Status readFields(const json::Node& n, void* out) {
  auto& fields = *static_cast<AnswerFields*>(out);
  if (n.type() != json::Node::Type::Object) return fail(Error{"token answer is not an object"});
  for (std::size_t i = 0; i < n.size(); ++i) {
    std::string_view name = n.memberName(i);
    json::Node value = n.memberValue(i);
    bool text = value.type() == json::Node::Type::String;
    bool number = value.type() == json::Node::Type::Integer || value.type() == json::Node::Type::Unsigned ||
                  value.type() == json::Node::Type::Float;
    if (name == "access_token" && text) fields.accessToken = value.string();
    if (name == "refresh_token" && text) fields.refreshToken = value.string();
    if (name == "scope" && text) fields.scope = value.string();
    if (name == "expires_in" && number) fields.lifetime = value.number();
  }
  return {};
}

Result<TokenAnswer> post(const GoogleSettings& settings, const std::vector<std::pair<std::string, std::string>>& form,
                         std::stop_token stop) {
  web::Client client(googleCallOptions(settings, kTokenAnswerLimit));
  web::Request request;
  request.method = "POST";
  request.url = settings.endpoints.token;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = web::formEncode(form);
  auto answer = client.send(request, std::move(stop));
  if (!answer) return fail(answer.error().also(kGoogleUnreachable));
  // The clock is read once the answer is here, so the lifetime counts from its arrival.
  return readTokenAnswer(*answer, settings.now());
}

}  // namespace

web::ClientOptions googleCallOptions(const GoogleSettings& settings, std::size_t maxBody) {
  web::ClientOptions options;
  options.timeout = settings.callLimit;
  options.maxBody = maxBody;
  return options;
}

Result<TokenAnswer> readTokenAnswer(const web::Response& answer, std::chrono::system_clock::time_point now) {
  if (answer.status >= 500) return fail(Error{fmt::format("token endpoint answered HTTP {}", answer.status)}.also(kGoogleUnreachable));
  if (answer.status == 400 || answer.status == 401)
    return fail(Error{fmt::format("token endpoint answered HTTP {}", answer.status)}.also(kGoogleRefused));
  // A redirect or any other status is not a token, whatever it carries.
  if (answer.status < 200 || answer.status > 299) return fail(Error{fmt::format("token endpoint answered HTTP {}", answer.status)});
  // Checked after the status, so an oversized 400 still counts as a refusal, and before parsing,
  // as the body may be cut short.
  if (answer.overLimit) return fail(limitExceeded());

  AnswerFields fields;
  if (auto parsed = json::parseOne(answer.body, readFields, &fields); !parsed) return fail(parsed.error());
  if (!fields.accessToken || fields.accessToken->empty()) return fail(Error{"token answer without an access token"});

  TokenAnswer out;
  out.token.accessToken = std::move(*fields.accessToken);
  auto lifetime = kAssumedTokenLifetime;
  // For example, 3599.9 becomes 3599 seconds, -5 becomes 0 and so expires at once, and anything
  // above ten years is held at 315,360,000. Infinity and NaN keep the assumed lifetime.
  if (fields.lifetime && std::isfinite(*fields.lifetime)) {
    // Whole seconds, never negative, and never beyond what the clock can hold.
    double seconds = std::clamp(std::floor(*fields.lifetime), 0.0, 10.0 * 365 * 24 * 3600);
    lifetime = std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  out.token.expiry = now + lifetime;
  if (fields.refreshToken) out.refreshToken = std::move(*fields.refreshToken);
  // An empty scope is treated like a missing one, leaving out.scope as it was.
  if (fields.scope && !fields.scope->empty()) out.scope = std::move(*fields.scope);
  return out;
}

// OAuth requires the redirect to equal the one in the authorisation request, and the verifier to
// match the challenge sent there.
Result<TokenAnswer> exchangeCode(const GoogleSettings& settings, const googleClient& client, const std::string& code,
                                 const std::string& redirect, const std::string& verifier, std::stop_token stop) {
  return post(settings,
              {{"grant_type", "authorization_code"},
               {"code", code},
               {"redirect_uri", redirect},
               {"code_verifier", verifier},
               {"client_id", client.ClientID},
               {"client_secret", client.ClientSecret}},
              std::move(stop));
}

// Uses the client stored with the grant, since a refresh token is valid only for the client it was
// issued to.
Result<TokenAnswer> refreshGrant(const GoogleSettings& settings, const googleSecret& grant, std::stop_token stop) {
  return post(settings,
              {{"grant_type", "refresh_token"},
               {"refresh_token", grant.RefreshToken},
               {"client_id", grant.client.ClientID},
               {"client_secret", grant.client.ClientSecret}},
              std::move(stop));
}

}  // namespace velmora
