/*
 * Builds versioned addresses for packaged pages and sets the headers that forbid caching. An
 * address is taken apart into fragment, query and path, the path is normalised, and the query is
 * rebuilt with the version as its last pair. A malformed entry path ends the process instead of
 * returning an error.
 */
#include "asset_cache/page_address.hpp"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "asset_cache/asset_origin.hpp"
#include "asset_cache/url_parts.hpp"

namespace velmora::desktop {

namespace {

[[noreturn]] void programFault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Kept segments act as a stack: ".." pops one, and at the root it pops nothing, so the path
  // cannot climb above "/". "/a/b/../c" gives "/a/c".
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  size_t start = 1;  // `in` starts with "/"
  while (start <= in.size()) {
    size_t slash = in.find('/', start);
    if (slash == std::string_view::npos) slash = in.size();
    std::string_view seg = in.substr(start, slash - start);
    bool last = slash == in.size();
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
      trailingSlash = last;
    } else if (seg == ".") {
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    start = slash + 1;
  }
  std::string path;
  for (auto seg : out) {
    path += '/';
    path += seg;
  }
  if (trailingSlash || path.empty()) path += '/';
  return path;
}

}  // namespace

std::string assetPageUrl(std::string_view relative, std::string_view version) {
  // Resolve against "velmora://localhost/": the reference's path, query and fragment.
  std::string_view rest = relative;
  std::optional<std::string> fragment, query;
  // A colon before any "/", "?" or "#" would make the text an absolute address with its own
  // scheme; "a/b:c" is still a path.
  if (rest.find(':') != std::string_view::npos && rest.find(':') < rest.find_first_of("/?#"))
    programFault("valid bundled entry path");
  // The fragment is cut first, since a "?" after "#" belongs to the fragment.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) programFault("valid bundled entry path");
  std::string path = rest.starts_with("/") ? std::string(rest) : "/" + std::string(rest);
  path = removeDotSegments(path);

  std::string newQuery;
  if (query) {
    for (auto& [key, value] : parseFormQuery(*query)) {
      // An older version pair is dropped, so the key appears once: "notch?x=1" with version "2.0"
      // ends as "/notch?x=1&_brisel_build=2.0".
      if (key == kBuildQueryKey) continue;
      newQuery += formEncode(key) + "=" + formEncode(value) + "&";
    }
  }
  newQuery += formEncode(kBuildQueryKey) + "=" + formEncode(version);

  std::string url = std::string(kAssetOrigin) + path + "?" + newQuery;
  if (fragment) url += "#" + *fragment;
  return url;
}

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

void disableCaching(Headers& headers) {
  auto set = [&](const char* name, const char* value) {
    // Without the erase, emplace would leave an existing entry, under any casing, untouched.
    headers.erase(name);
    headers.emplace(name, value);
  };
  set("Cache-Control", "no-store, max-age=0");
  set("Pragma", "no-cache");
}

}  // namespace velmora::desktop
