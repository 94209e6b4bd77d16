#pragma once
// Which addresses each window's web view may navigate to. Pages come only from the custom
// scheme; the http form of the asset origin is refused on this platform (see asset_origin.hpp).
#include <string_view>

namespace velmora::desktop {

// Built in: the development server is never allowed in a delivered build.
inline constexpr bool kAllowDevOrigin = false;

// The mail window: the asset origin (any port, path, query, fragment), the development server
// when allowed, about:blank and about:srcdoc (documents made inside the page); nothing else.
bool allowMainNavigation(std::string_view url, bool allowDevOrigin = kAllowDevOrigin);

// The notch window: the asset origin, and the development server when allowed; about:
// documents are refused too.
bool allowNotchNavigation(std::string_view url, bool allowDevOrigin = kAllowDevOrigin);

// Whether a page at `url` may call the program's commands: only pages on the asset origin.
bool isAssetOriginPage(std::string_view url);

}  // namespace velmora::desktop
