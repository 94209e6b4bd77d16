// The one way the planner calls an outside service, with its fixed failure sentences.
#include <fmt/format.h>

#include "core/http/request.hpp"
#include "planner/planner.hpp"

namespace velmora {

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
  for (const auto& [name, value] : extraHeaders) headers.set(name, value);
  const bool conditional = headers.has("If-Match");
  request.headers = headers.all();

  auto reply = http_.send(request, std::move(stop));
  if (!reply) return fail(problem(kProviderUnreachable));
  if (reply->status < 200 || reply->status > 299) {
    if (reply->status == 412 && conditional) return fail(problem(kEventChanged));
    Error refused = problem(fmt::format(
        "Provider returned HTTP {}. Check authorization, API access, or rate limits, then refresh before retrying.",
        reply->status));
    if (reply->status == 401) return fail(refused.also(kProviderRefusedAuthorization));
    return fail(refused);
  }
  if (reply->overLimit) return fail(problem("Provider response exceeded the safe size limit."));
  if (!destination(reply->body)) return fail(problem("Provider returned an invalid response."));
  return {};
}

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

std::string planner::eventsPath(std::string_view calendarId, std::string_view eventId) {
  std::string path = "/calendar/v3/calendars/" + web::urlEncode(calendarId) + "/events";
  if (!eventId.empty()) path += "/" + web::urlEncode(eventId);
  return path;
}

}  // namespace velmora
