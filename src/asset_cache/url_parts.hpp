#pragma once
// The few URL pieces the shell decides on: scheme, host, port, path, query, fragment. Enough for
// the navigation filters and the versioned page address; not a general URL parser.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::desktop {

struct UrlParts {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  std::string host;  // lower case, without user information and port
  std::optional<unsigned> port;
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Nothing for text that has no scheme or a malformed port.
std::optional<UrlParts> parseUrl(std::string_view url);

// "scheme://host" for an address with an authority; nothing otherwise.
std::optional<std::string> originOf(std::string_view url);

// Percent escapes decoded ("+" stays); a malformed escape is kept as written.
std::string percentDecode(std::string_view text);

// application/x-www-form-urlencoded, as the URL standard reads and writes it.
std::vector<std::pair<std::string, std::string>> parseFormQuery(std::string_view query);
std::string formEncode(std::string_view text);

}  // namespace velmora::desktop
