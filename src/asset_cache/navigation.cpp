#include "asset_cache/navigation.hpp"

#include "asset_cache/asset_origin.hpp"
#include "asset_cache/url_parts.hpp"

namespace velmora::desktop {

bool isAssetOriginPage(std::string_view url) {
  auto p = parseUrl(url);
  return p && p->hasAuthority && p->scheme == kAssetScheme && p->host == kAssetHost;
}

bool allowMainNavigation(std::string_view url, bool allowDevOrigin) {
  auto p = parseUrl(url);
  if (!p) return false;
  if (isAssetOriginPage(url)) return true;
  if (allowDevOrigin && p->scheme == "http" && p->host == "localhost" && p->port == 1420u) return true;
  if (p->scheme == "about") return !p->hasAuthority && (p->path == "blank" || p->path == "srcdoc");
  return false;
}

bool allowNotchNavigation(std::string_view url) { return isAssetOriginPage(url); }

}  // namespace velmora::desktop
