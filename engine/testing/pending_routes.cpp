/*
 * Goes through the route table and gives routes of features listed in featureOf a handler that
 * answers with one error sentence. The path prefix picks the sentence's opening words; routes with
 * no such words, or under a prefix in built, are skipped.
 */
#include "testing/pending_routes.hpp"

#include <string>

#include "core/http/respond.hpp"
#include "core/routes/routes.hpp"

namespace velmora {

namespace {

// What each group of routes serves, in the words of the error it answers with.
const char* featureOf(const std::string& pattern) {
  auto starts = [&](const char* prefix) { return pattern.rfind(prefix, 0) == 0; };
  if (starts("/calendar")) return "The calendar is";
  if (starts("/assistant/proposals")) return "Assistant proposals are";
  if (starts("/ai/")) return "Zorvi is";
  if (starts("/mcp/")) return "Agent access settings are";
  if (starts("/oauth/google")) return "Google sign-in is";
  return nullptr;
}

}  // namespace

void registerPendingRoutes(http::Router& router, const std::vector<std::string>& built) {
  for (const auto& route : routeTable()) {
    const char* feature = featureOf(route.pattern);
    if (!feature) continue;
    bool real = false;
    // A plain prefix test: "/calendar" also covers "/calendars", and an empty string in built
    // would leave out every route.
    for (const auto& prefix : built) real = real || route.pattern.rfind(prefix, 0) == 0;
    if (real) continue;
    std::string text = std::string(feature) + " not available in this version of the engine yet.";
    // The handler outlives this loop turn, so it holds its own copy of the text.
    router.handle(route.method, route.pattern,
                  [text](http::ResponseWriter& w, http::Request&) { http::respondError(w, Error{text}); });
  }
}

}  // namespace velmora
