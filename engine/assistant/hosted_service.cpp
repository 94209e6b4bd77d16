/*
 * Sends the engine's POSTs to the hosted service and recognises addresses that belong to it. The
 * constructor takes the host from the base address once and fixes the limits of the client. The
 * post template goes through exchange, which turns a transport failure, a status outside 2xx or an
 * oversized answer into an error before anything is decoded.
 */
#include "assistant/hosted_service.hpp"

#include <fmt/format.h>

namespace velmora::assistant {

namespace {

// These values are set last, over whatever the caller's options hold, so a caller cannot loosen
// them.
web::ClientOptions bounded(web::ClientOptions options, std::chrono::milliseconds timeout) {
  options.timeout = timeout;
  options.maxBody = kMaxServiceAnswer;
  options.bodyOnlyOn2xx = true;
  return options;
}

std::string hostOf(std::string_view base) {
  std::string_view rest = base.substr(base.find("://") == std::string_view::npos ? 0 : base.find("://") + 3);
  return std::string(rest.substr(0, rest.find_first_of("/:?#")));
}

// Five digits at most keep the sum within 99999, so it cannot overflow. "0" and "65536" are
// refused, and "00443" passes as 443.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

HostedService::HostedService(std::string base, web::ClientOptions options, std::chrono::milliseconds timeout)
    : base_(std::move(base)), host_(hostOf(base_)), client_(bounded(std::move(options), timeout)) {}

bool HostedService::onService(std::string_view text) const {
  // The explicit length of 3 keeps the NUL in the set; without it the literal would end there.
  if (text.size() > 2048 || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return false;
  std::string_view rest = text.substr(scheme.size());
  // The authority is cut off first, so an '@' in the path or query is allowed and only one before
  // the host refuses the address.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // Anything that is not a plain URL character makes the address unparseable.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') return false;
  std::string_view hostPart = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    if (!validPort(authority.substr(colon + 1))) return false;
    hostPart = authority.substr(0, colon);
  }
  // The comparison is exact, including upper and lower case, and an empty host matches nothing.
  return !host_.empty() && hostPart == host_;
}

Result<std::string> HostedService::exchange(std::string_view path, const std::string& token, const json::Encoded* body,
                                            std::stop_token stop, bool keepBody) const {
  web::Request request;
  request.method = "POST";
  request.url = url(path);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) request.body = body->text;
  auto answer = client_.send(request, stop);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return fail(Error(fmt::format("provider status {}", answer->status)).also(kServiceStatus));
  // This comes before the size test, so an oversized answer is no failure when the caller does not
  // want the body.
  if (!keepBody) return std::string();
  if (answer->overLimit) return fail(limitExceeded());
  return std::move(answer->body);
}

}  // namespace velmora::assistant
