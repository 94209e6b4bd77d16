/*
 * Builds the address the browser opens and later judges the scopes that came back. Both draw their
 * list from requestedScopes(), so what is asked for and what is demanded cannot drift apart. No
 * state is kept.
 */
#include "sync/google/authorization_request.hpp"

#include <algorithm>
#include <set>

#include "core/https_client/https_client.hpp"

namespace velmora {

std::vector<std::string> requestedScopes(bool calendar) {
  std::vector<std::string> scopes{std::string(kMailScope)};
  // Calendar scopes come on top of the mail scope, since finish() reads the Gmail profile with
  // this token too.
  if (calendar)
    for (auto scope : kCalendarScopes) scopes.emplace_back(scope);
  return scopes;
}

bool grantsScopes(std::string_view granted, bool calendar) {
  std::set<std::string_view> parts;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < granted.size()) {
    while (i < granted.size() && space(granted[i])) ++i;
    std::size_t start = i;
    while (i < granted.size() && !space(granted[i])) ++i;
    if (i > start) parts.insert(granted.substr(start, i - start));
  }
  auto wanted = requestedScopes(calendar);
  // Whole scopes are compared: order, repeats and extras do not matter, but one missing scope
  // refuses the grant.
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& s) { return parts.contains(s); });
}

std::string authorizationUrl(const AuthorizationRequest& request) {
  std::string scope;
  for (const auto& s : requestedScopes(request.calendar)) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // Offline access with forced consent makes Google send a refresh token each time; finish()
  // rejects an exchange without one.
  return request.endpoint + "?" +
         web::formEncode({{"response_type", "code"},
                          {"client_id", request.clientId},
                          {"redirect_uri", request.redirect},
                          {"scope", scope},
                          {"state", request.state},
                          {"access_type", "offline"},
                          {"prompt", "consent"},
                          {"code_challenge", request.challenge},
                          {"code_challenge_method", "S256"}});
}

}  // namespace velmora
