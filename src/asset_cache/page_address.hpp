#pragma once
// Addresses of packaged pages and the answer headers that keep them out of every cache: each
// page address carries the application version, so a new build is never served stale.
#include <map>
#include <string>
#include <string_view>

namespace velmora::desktop {

// The page at `path` (relative to the asset origin: "" for the main page, "notch" for the notch
// page) with the query key kBuildQueryKey set to `version`; other query pairs and a fragment stay.
std::string assetPageUrl(std::string_view path, std::string_view version);

// Header names compare without regard to case; the stored name is the one last set.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, HeaderLess>;

// Cache-Control "no-store, max-age=0" and Pragma "no-cache", replacing any earlier values.
void disableCaching(Headers& headers);

}  // namespace velmora::desktop
