#pragma once
// Where the packaged pages live. Pages are served only on the custom scheme: WebKitGTK cannot
// intercept the http form, which would reach whatever listens on that local address, so the
// http form is named here only to be refused.
namespace velmora::desktop {

inline constexpr const char* kAssetScheme = "velmora";
inline constexpr const char* kAssetHost = "localhost";
inline constexpr const char* kAssetOrigin = "velmora://localhost";
inline constexpr const char* kAssetHttpHost = "velmora.localhost";

// The query key that carries the application version in a packaged page's address.
inline constexpr const char* kBuildQueryKey = "_brisel_build";

}  // namespace velmora::desktop
