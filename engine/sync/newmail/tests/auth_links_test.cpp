// Sign-in links: which anchors count, and which addresses are safe enough to offer.
#include <gtest/gtest.h>

#include <string>

#include "sync/newmail/auth_links.hpp"

namespace velmora {
namespace {

// One row of the extraction table: html goes in, and url and domain are what must come out. Rows
// that expect no link leave domain at its default, as it is compared only when url is set.
struct MailCase {
  const char* name;
  std::string html;
  std::string url;  // empty: no link
  std::string domain = {};
};

// Runs whole HTML bodies through extractAuthActionLink. A link comes back only when exactly one
// visible anchor has sign-in wording: two verify buttons give none even though they share one
// address, while a hidden anchor isn't counted, so the visible one beside it is found. "Continue"
// alone is not enough: it counts with the path /verify/abc and not with /posts/42.
TEST(AuthLinks, FindsExactlyOneVisibleSignInLink) {
  // A plain link that must not count as a second candidate; if it did, the first row would find
  // two anchors and expect nothing.
  const std::string unsubscribe = R"(<a href="https://news.example.com/unsubscribe">Unsubscribe</a>)";
  const MailCase cases[] = {
      {"one sign-in button beside an unsubscribe link",
       R"(<p>Hi</p><a class="btn" href="https://Login.Example.com/magic?t=abc">Sign in</a>)" + unsubscribe,
       "https://Login.Example.com/magic?t=abc", "login.example.com"},
      {"two verify buttons to the same address",
       R"(<a href="https://example.com/v?t=1">Verify your email</a><a href="https://example.com/v?t=1">verify email</a>)",
       ""},
      {"hidden by inline style", R"(<a style="display: none" href="https://a.example.com/x">Log in</a>
        <a href="https://b.example.com/y">Log in</a>)", "https://b.example.com/y", "b.example.com"},
      {"hidden attribute", R"(<a hidden href="https://a.example.com/x">Log in</a><a href="https://b.example.com/y">Log in</a>)",
       "https://b.example.com/y", "b.example.com"},
      {"aria-hidden", R"(<a aria-hidden = 'true' href="https://a.example.com/x">Log in</a><a href="https://b.example.com/y">Log in</a>)",
       "https://b.example.com/y", "b.example.com"},
      {"opacity zero", R"(<a style="opacity:0;" href="https://a.example.com/x">Log in</a>)", ""},
      {"continue to an article", R"(<a href="https://blog.example.com/posts/42">Continue reading</a>)", ""},
      {"continue to a verify path", R"(<a href="https://example.com/verify/abc">Continue</a>)",
       "https://example.com/verify/abc", "example.com"},
      {"escaped ampersand between query pairs", R"(<a href="https://example.com/login?a=1&amp;b=2">Log in</a>)",
       "https://example.com/login?a=1&b=2", "example.com"},
      {"wording inside nested tags and a quoted >", R"(<a title="a>b" href='https://example.com/s'><b>Reset</b> your <i>password</i></a>)",
       "https://example.com/s", "example.com"},
      {"upper-case tags", R"(<A HREF="https://example.com/s">SIGN IN</A >)", "https://example.com/s", "example.com"},
      {"no anchors", "<p>Hello</p>", ""},
      {"no HTML", "", ""},
      {"wording only in a script", R"(<a href="https://example.com/s"><script>sign in</script>Open</a>)", ""},
  };
  // The first row shows why url and domain are checked apart: the address keeps the sender's
  // "Login.Example.com", while the domain must come out as "login.example.com".
  for (const auto& c : cases) {
    auto link = extractAuthActionLink(c.html);
    if (c.url.empty()) {
      // The message shows the address found by mistake, and reads link only when it holds one.
      EXPECT_FALSE(link.has_value()) << c.name << ": " << (link ? link->url : "");
    } else {
      // ASSERT leaves the whole test here, so the lines below never read an empty optional; the
      // rows after a failing one are then not run.
      ASSERT_TRUE(link.has_value()) << c.name;
      EXPECT_EQ(link->url, c.url) << c.name;
      EXPECT_EQ(link->domain, c.domain) << c.name;
    }
  }
}

TEST(AuthLinks, ChecksTheAddress) {
  struct Case {
    const char* href;
    bool safe;
  };
  const Case cases[] = {
      {"https://example.com/login", true},
      {"https://example.com:443/login", true},
      {"  https://example.com/login  ", true},
      {"http://example.com/login", false},
      {"https://localhost/login", false},
      {"https://printer.local/login", false},
      {"https://app.localhost/login", false},
      {"https://192.168.1.1/login", false},
      {"https://[::1]/login", false},
      {"https://127.1/login", false},
      {"https://0x7f.1/login", false},
      {"https://example.123/login", false},
      {"https://example.com./login", false},
      {"https://example.com:8443/login", false},
      {"https://user@example.com/login", false},
      {"https://user:pw@example.com/login", false},
      {"https:example.com/login", false},
      {"javascript:alert(1)", false},
      {"https://exa_mple.com/", false},
      {"https://-example.com/", false},
      {"https://examplecom/", false},
      {("https://" + std::string(64, 'a') + ".com/").c_str(), false},
      {"https://xn--bcher-kva.example/", true},
      {"https://bücher.example/", false},
      {"https://example.com/login?next=https://evil.example/", false},
      {"https://example.com/login?redirect_uri=//evil.example/", false},
      {"https://example.com/login?return_to=JavaScript:alert(1)", false},
      {"https://example.com/login?next=%5Cevil.example", false},
      {"https://example.com/login?next=/%5Cevil.example", false},
      {"https://example.com/login?next=/account/settings", true},
      {"https://example.com/login?next=http:evil.example", false},
      {"https://example.com/login?next=HTTPS:evil.example", false},
      {"https://example.com/login?next=https:/%5Cevil.example", false},
      {"https://example.com/login?return_to=data:text/html,%3Cscript%3E", false},
      {"https://example.com/login?continue=%20vbscript:x", false},
      {"https://example.com/login?next=/a%5Cb", false},
      {"https://example.com/login?next=/search%3Fq=a:b", true},
      {"https://example.com/login?next=1:2", true},
      {"https://example.com/login?state=http:other", true},
      {"https://example.com/login?a=1;b=2", false},
      {"https://example.com/login?a=%zz", false},
      {"https://example.com/login?a=%0a", false},
      {"https://example.com/lo%0Ain", false},
      {"https://example.com/login#%00", false},
      {"https://example.com/login\x01", false},
      {"", false},
  };
  // Only whether an address comes back is compared here; how it is written out has its own test
  // below. EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(safeAuthURL(c.href).has_value(), c.safe) << c.href;
}

TEST(AuthLinks, WritesTheAddressOutNormalised) {
  // One input for several rules: the scheme is lowered, spaces in path and fragment become %20,
  // and %41 is decoded to the plain letter A. The host keeps its capitals in url and loses them
  // only in domain.
  auto link = safeAuthURL("HTTPS://Example.com/a b/%41?x=1#frag ment");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->url, "https://Example.com/a%20b/A?x=1#frag%20ment");
  EXPECT_EQ(link->domain, "example.com");
}

// The line break and tab between the two tags shrink to one space, which follows the no-break
// space kept from the span. The &#160; at the end is trimmed, so decoding has to come before
// trimming.
TEST(AuthLinks, VisibleTextCollapsesAndDecodes) {
  // Only ASCII white space runs collapse; a no-break space inside stays, at the ends it goes.
  EXPECT_EQ(visibleAnchorText("  <span>Sign&nbsp;</span>\n\t<b>in</b>&#160;"), "Sign\u00A0 in");
  // The contents of a style element are not text the reader sees, so ".x{}" must leave no trace.
  EXPECT_EQ(visibleAnchorText("<style>.x{}</style>Log&amp;in"), "Log&in");
}

// A name needs at least two labels, none of them empty, and no label may end in a hyphen. Punycode
// labels pass because they are plain ASCII.
TEST(AuthLinks, DnsNames) {
  EXPECT_TRUE(asciiDNSName("a.b"));
  EXPECT_TRUE(asciiDNSName("xn--p1ai.example"));
  EXPECT_FALSE(asciiDNSName("nodot"));
  EXPECT_FALSE(asciiDNSName("a..b"));
  EXPECT_FALSE(asciiDNSName("a-.b"));
  // This name has 254 characters and a first label of 250, over both DNS limits of 253 and 63.
  EXPECT_FALSE(asciiDNSName(std::string(250, 'a') + ".com"));
}

TEST(AuthLinks, HugeHostileHtmlStaysLinear) {
  // Many unclosed anchors and long tag runs: matching must not backtrack.
  std::string html;
  // Each piece has 12 characters and no ">", so the run is about 2.4 MB of one open tag. A matcher
  // that read on to the end from every "<a" would hardly finish.
  for (int i = 0; i < 200000; ++i) html += "<a href='x' ";
  // The first ">" of the input stands here and closes the whole run, so the wording "Log in"
  // belongs to that one anchor.
  html += "<a href=\"https://example.com/login\">Log in</a>";
  // The unclosed run is one anchor whose first href is "x": refused, and found in linear time.
  EXPECT_FALSE(extractAuthActionLink(html).has_value());
}

}  // namespace
}  // namespace velmora
