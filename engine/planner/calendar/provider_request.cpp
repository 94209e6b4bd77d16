// The one way the planner calls an outside service, with its fixed failure sentences.
#include "core/http/request.hpp"
#include "planner/planner.hpp"

namespace velmora {

// The body and reply go through in one pass: a failed check returns at once, and destination sees
// the reply body only after the status and size checks pass.
Status planner::requestWithHeaders(std::stop_token stop, std::string_view method, const std::string& url,
                                   const std::string& authorization, const std::optional<json::Encoded>& body,
                                   const Destination& destination, const HeaderList& extraHeaders) const {
  web::Request request;
  request.method = std::string(method);
  request.url = url;
  if (body) request.body = body->text;
  http::Headers headers;  // names compare without regard to case; set replaces
  headers.set("Authorization", authorization);
  headers.set("Content-Type", "application/json");
  // Runs after the two defaults, so an extra header with the same name replaces the default.
  for (const auto& [name, value] : extraHeaders) headers.set(name, value);
  const bool conditional = headers.has("If-Match");
  request.headers = headers.all();

  auto reply = http_.send(request, std::move(stop));
  // Must come before the general failure check: a 412 means a changed event only when this request
  // carried If-Match. Any other 412 goes on to providerFailure.
  if (reply && reply->status == 412 && conditional) return fail(problem(kEventChanged));
  if (auto failure = providerFailure(reply))
    return fail(reply && reply->status == 401 ? failure->also(kProviderRefusedAuthorization) : *failure);
  // The reply is dereferenced from here on, which relies on providerFailure reporting a missing
  // reply.
  if (reply->overLimit) return fail(providerTooLarge());
  if (!destination(reply->body)) return fail(providerInvalidResponse());
  return {};
}

// The path is appended as given, so it must already be encoded; names and values are encoded here.
// Pairs a=1 and b=2 give ?a=1&b=2.
std::string planner::calendarURL(std::string_view path, const Query& query) const {
  std::string url = calendarBase_ + std::string(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    url += web::urlEncode(name);
    url += '=';
    url += web::urlEncode(value);
    separator = '&';
  }
  return url;
}

// Each id is encoded by itself, so a slash inside it cannot start a new path segment. An empty
// eventId gives the collection path.
std::string planner::eventsPath(std::string_view calendarId, std::string_view eventId) {
  std::string path = "/calendar/v3/calendars/" + web::urlEncode(calendarId) + "/events";
  if (!eventId.empty()) path += "/" + web::urlEncode(eventId);
  return path;
}

}  // namespace velmora
