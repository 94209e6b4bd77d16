#pragma once
// Redirects of the connector's requests: followed only while every hop stays on the hosted
// service's own https host, so the bearer token never travels anywhere else.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// True when the redirect to `next` may be followed after the requests to `earlier` (oldest
// first): fewer than 4 requests so far, `next` is https to `host` (letter case aside) on the
// default port without user information, and every earlier request was https to that host.
bool checkBriselRedirect(std::string_view next, const std::vector<std::string>& earlier, std::string_view host);

// The absolute address a Location value names, relative to `base`; none when it is not one.
std::optional<std::string> resolveLocation(std::string_view base, std::string_view location);

// The host of an absolute address ("" when it has none).
std::string urlHost(std::string_view url);

}  // namespace velmora
