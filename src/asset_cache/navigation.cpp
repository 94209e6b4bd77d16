#include "asset_cache/navigation.hpp"

#include "asset_cache/asset_origin.hpp"
#include "asset_cache/url_parts.hpp"

namespace velmora::desktop {

bool isAssetOriginPage(std::string_view url) {
  auto p = parseUrl(url);
  return p && p->hasAuthority && p->scheme == kAssetScheme && p->host == kAssetHost;
}

namespace {

// The development server of the pages, under the same build switch for both windows.
bool isDevOrigin(std::string_view url) {
  auto p = parseUrl(url);
  return p && p->scheme == "http" && p->host == "localhost" && p->port == 1420u;
}

}  // namespace

bool allowMainNavigation(std::string_view url, bool allowDevOrigin) {
  auto p = parseUrl(url);
  if (!p) return false;
  if (isAssetOriginPage(url)) return true;
  if (allowDevOrigin && isDevOrigin(url)) return true;
  if (p->scheme == "about") return !p->hasAuthority && (p->path == "blank" || p->path == "srcdoc");
  return false;
}

bool allowNotchNavigation(std::string_view url, bool allowDevOrigin) {
  return isAssetOriginPage(url) || (allowDevOrigin && isDevOrigin(url));
}

}  // namespace velmora::desktop
