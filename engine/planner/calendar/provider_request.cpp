// The one way the planner calls an outside service, with its fixed failure sentences.
#include <fmt/format.h>

#include "planner/planner.hpp"

namespace velmora {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void setHeader(planner::HeaderList& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  headers.emplace_back(name, value);
}

}  // namespace

Status planner::requestWithHeaders(std::stop_token stop, std::string_view method, const std::string& url,
                                   const std::string& authorization, const std::optional<json::Encoded>& body,
                                   const Destination& destination, const HeaderList& extraHeaders) const {
  web::Request request;
  request.method = std::string(method);
  request.url = url;
  if (body) request.body = body->text;
  setHeader(request.headers, "Authorization", authorization);
  setHeader(request.headers, "Content-Type", "application/json");
  bool conditional = false;
  for (const auto& [name, value] : extraHeaders) {
    setHeader(request.headers, name, value);
    if (sameName(name, "If-Match")) conditional = true;
  }

  auto reply = http_.send(request, std::move(stop));
  if (!reply) return fail(problem(kProviderUnreachable));
  if (reply->status < 200 || reply->status > 299) {
    if (reply->status == 412 && conditional) return fail(problem(kEventChanged));
    return fail(problem(fmt::format(
        "Provider returned HTTP {}. Check authorization, API access, or rate limits, then refresh before retrying.",
        reply->status)));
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
