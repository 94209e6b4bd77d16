// Addresses a web view is about to visit come from pages: the parser and both navigation filters
// take any text without crashing, and nothing outside the asset origin passes the notch filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "asset_cache/navigation.hpp"
#include "asset_cache/url_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  using namespace velmora::desktop;
  (void)allowMainNavigation(url, true);
  if (allowNotchNavigation(url)) {
    auto parts = parseUrl(url);
    if (!parts || parts->scheme != "velmora" || parts->host != "localhost") std::abort();
  }
  auto parts = parseUrl(url);
  if (parts && parts->query) (void)parseFormQuery(*parts->query);
  return 0;
}
