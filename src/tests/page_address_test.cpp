// Versioned page addresses, the no-cache headers and the navigation filters of both windows.
#include <gtest/gtest.h>

#include "asset_cache/navigation.hpp"
#include "asset_cache/page_address.hpp"
#include "asset_cache/url_parts.hpp"

namespace velmora::desktop {
namespace {

// The query is taken apart and written again as form data. In "a=1&_brisel_build=0.1&b=x+y" the
// old version is dropped, the other pairs keep their order and the new version goes last. Empty
// pairs vanish, a bare flag gains "=", and %41 comes back as A. Dot segments in the path are
// resolved, and a fragment stays behind the query. In the version itself a space becomes "+",
// while "/", "é" and "~" are percent-escaped.
TEST(AssetPageUrl, CarriesTheVersionInItsQuery) {
  struct Case {
    std::string path, version, url;
  } cases[] = {
      {"", "0.3.26", "velmora://localhost/?_brisel_build=0.3.26"},
      {"notch", "0.3.26", "velmora://localhost/notch?_brisel_build=0.3.26"},
      {"/notch", "1", "velmora://localhost/notch?_brisel_build=1"},
      {"a/../notch/./x", "1", "velmora://localhost/notch/x?_brisel_build=1"},
      {"notch?a=1&_brisel_build=0.1&b=x+y", "0.3.26", "velmora://localhost/notch?a=1&b=x+y&_brisel_build=0.3.26"},
      {"notch?_brisel_build=old", "2", "velmora://localhost/notch?_brisel_build=2"},
      {"notch?&&flag&x=%41", "2", "velmora://localhost/notch?flag=&x=A&_brisel_build=2"},
      {"notch#section", "2", "velmora://localhost/notch?_brisel_build=2#section"},
      {"", "1.0 beta/é*-._~", "velmora://localhost/?_brisel_build=1.0+beta%2F%C3%A9*-._%7E"},
  };
  for (const auto& c : cases) EXPECT_EQ(assetPageUrl(c.path, c.version), c.url) << c.path;
}

// Paths follow other rules than queries: "+" stays a plus sign. An escape that is cut short or has
// non-hex digits is copied unchanged instead of failing.
TEST(UrlParts, PercentEscapesInPaths) {
  EXPECT_EQ(percentDecode("/fonts/a%20b.woff2"), "/fonts/a b.woff2");
  EXPECT_EQ(percentDecode("/a+b%2Fc"), "/a+b/c");
  EXPECT_EQ(percentDecode("/bad%zz%4"), "/bad%zz%4");
}

TEST(DisableCaching, ReplacesWhateverWasThere) {
  Headers h{{"cache-control", "max-age=3600"}, {"PRAGMA", "cache"}, {"Content-Type", "text/html"}};
  disableCaching(h);
  // Three entries remain, so the old values were replaced under names matched without regard to
  // case; an added second Cache-Control would make it four.
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h["Cache-Control"], "no-store, max-age=0");
  EXPECT_EQ(h["pragma"], "no-cache");
  EXPECT_EQ(h["content-type"], "text/html");
}

// Both filters accept the asset scheme with host localhost, in either case and with any port, path
// or query. Only the mail window also accepts about:blank, with or without a fragment, and
// about:srcdoc; other about: pages are refused. "velmora:localhost" fails because it names no
// host, and text that is not an address is refused as well.
TEST(Navigation, MailAndNotchWindowFilters) {
  struct Case {
    const char* url;
    bool main, notch;
  } cases[] = {
      {"velmora://localhost/", true, true},
      {"velmora://localhost/notch?_brisel_build=1#x", true, true},
      {"VELMORA://LOCALHOST/", true, true},
      {"velmora://localhost:8080/x", true, true},
      {"velmora://elsewhere/", false, false},
      {"velmora:localhost", false, false},
      // The http form of the asset origin cannot be served here; it would reach whatever
      // listens on that local address.
      {"http://velmora.localhost/", false, false},
      {"http://localhost:1420/", false, false},
      {"http://127.0.0.1:5123/threads", false, false},
      {"https://example.com/", false, false},
      {"about:blank", true, false},
      {"about:srcdoc", true, false},
      {"about:config", false, false},
      {"about:blank#x", true, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,hi", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowMainNavigation(c.url), c.main) << c.url;
    EXPECT_EQ(allowNotchNavigation(c.url), c.notch) << c.url;
  }
}

TEST(Navigation, DevelopmentServerOnlyWhenBuiltIn) {
  // Pins the constant for the build under test. The calls below pass the flag explicitly, so both
  // settings are exercised whatever the constant holds.
  EXPECT_FALSE(kAllowDevOrigin);
  EXPECT_TRUE(allowMainNavigation("http://localhost:1420/", true));
  // The panel's page comes from the same development server as the mail window's.
  EXPECT_TRUE(allowNotchNavigation("http://localhost:1420/notch", true));
  EXPECT_FALSE(allowNotchNavigation("http://localhost:1420/notch", false));
  EXPECT_FALSE(allowNotchNavigation("http://localhost:1421/notch", true));
  // The flag adds the development server alone; it does not widen the panel's filter to blank
  // pages.
  EXPECT_FALSE(allowNotchNavigation("about:blank", true));
  // These three each differ from the accepted address in one part, port or scheme, so all parts
  // have to match.
  EXPECT_FALSE(allowMainNavigation("http://localhost/", true)) << "the port must be given";
  EXPECT_FALSE(allowMainNavigation("http://localhost:1421/", true));
  EXPECT_FALSE(allowMainNavigation("https://localhost:1420/", true));
}

// Stricter than the mail window's navigation filter: about:srcdoc may be opened there, yet it does
// not count as a page of the asset origin. The right scheme with another host fails too.
TEST(Navigation, CommandsOnlyFromTheAssetOrigin) {
  EXPECT_TRUE(isAssetOriginPage("velmora://localhost/?_brisel_build=1"));
  for (const char* url : {"http://velmora.localhost/", "about:srcdoc", "http://127.0.0.1:8000/", "velmora://x/", ""})
    EXPECT_FALSE(isAssetOriginPage(url)) << url;
}

}  // namespace
}  // namespace velmora::desktop
