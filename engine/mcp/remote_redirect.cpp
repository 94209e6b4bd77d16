// Addresses are taken apart by libcurl's own URL parser, the one that will also send the request,
// so the check and the request cannot read an address differently.
#include "mcp/remote_redirect.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace velmora {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// An absent part and an unreadable one both come back as nullopt. The text is libcurl's own
// allocation, so it is copied before curl_free releases it.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

Url parse(std::string_view url) {
  Url u(curl_url());
  if (!u) return nullptr;
  std::string text(url);
  // With no flags set libcurl does not guess a scheme, so "example.com/x" is refused rather than
  // read as http.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// An empty `host` matches nothing, so when urlHost could not read the configured address no
// redirect is followed.
bool sameHost(const std::optional<std::string>& a, std::string_view host) {
  return a && !host.empty() && a->size() == host.size() && strncasecmp(a->data(), host.data(), host.size()) == 0;
}

bool httpsTo(CURLU* u, std::string_view host) {
  auto scheme = part(u, CURLUPART_SCHEME);
  return scheme && *scheme == "https" && sameHost(part(u, CURLUPART_HOST), host);
}

}  // namespace

bool checkBriselRedirect(std::string_view next, const std::vector<std::string>& earlier, std::string_view host) {
  // The caller adds each request before asking, so the first redirect arrives with one entry.
  // Sizes 1 to 3 pass and 4 is refused: three redirects at most.
  if (earlier.size() >= 4) return false;
  auto u = parse(next);
  if (!u || !httpsTo(u.get(), host)) return false;
  auto port = part(u.get(), CURLUPART_PORT);
  // A port is reported only when the address spells one out: no port and ":443" pass, ":8443" does
  // not.
  if (port && *port != "443") return false;
  if (part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD)) return false;
  for (const auto& e : earlier) {
    auto before = parse(e);
    if (!before || !httpsTo(before.get(), host)) return false;
  }
  return true;
}

std::optional<std::string> resolveLocation(std::string_view base, std::string_view location) {
  auto u = parse(base);
  if (!u) return std::nullopt;
  std::string text(location);
  if (text.empty() || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return part(u.get(), CURLUPART_URL);
}

std::string urlHost(std::string_view url) {
  auto u = parse(url);
  if (!u) return "";
  return part(u.get(), CURLUPART_HOST).value_or("");
}

}  // namespace velmora
