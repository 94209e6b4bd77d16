/*
 * Finds the one sign-in link in a mail's HTML and checks that its address is plain https on a
 * public DNS name. extractAuthActionLink walks the anchors, drops hidden ones, judges the rest by
 * their visible words and hands the href to safeAuthURL. That function decodes and splits the
 * address, tests each part and writes it out again. Any doubt on the way yields no link, and a
 * second accepted anchor discards the first. The only shared state is the set of compiled
 * patterns, which is not changed after it is built.
 */
#include "sync/newmail/auth_links.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "core/mime/html_entities.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {

namespace {

// Compiled once; RE2 matches in time linear in the input, which matters on 32 MiB of hostile HTML.
struct Patterns {
  // Quoted attribute values are taken whole, so a ">" inside quotes does not end the tag. The
  // inner part is matched as short as possible and stops at the first closing tag.
  RE2 anchor{R"re((?is)<a\b((?:"[^"]*"|'[^']*'|[^'">])*)>(.*?)</a\s*>)re"};
  // This and the next two patterns are case-sensitive and expect attributes already in lower case.
  // The blank or start required before the word keeps "data-hidden" from counting.
  RE2 hiddenAttribute{R"re((?:^|\s)hidden(?:\s|=|$))re"};
  RE2 ariaHidden{R"re(aria-hidden\s*=\s*["']?true\b)re"};
  RE2 hiddenStyle{R"re((?:display\s*:\s*none|visibility\s*:\s*hidden|opacity\s*:\s*0(?:\D|$)))re"};
  // One group for each way of quoting; at most one of them is filled. The leading blank or start
  // keeps "data-href" from being taken for the address.
  RE2 href{R"re((?i)(?:^|\s)href\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>]+)))re"};
  RE2 signInWording{
      R"re((?i)\b(sign[ -]?in|log[ -]?in|login|verify(?: your)?(?: email| account)?|confirm(?: your)?(?: email| account)?|activate(?: your)?(?: account)?|reset(?: your)? password|magic link|authenticate)\b)re"};
  RE2 continueWording{R"re((?i)\bcontinue\b)re"};
  // The word must stand between delimiters: "/login?" matches, "/blogin" and "/author" do not.
  RE2 signInAddress{
      R"re((?i)(?:^|[/_.-])(auth|login|log-in|signin|sign-in|verify|verification|confirm|confirmation|activate|magic|callback|token|otp|password)(?:$|[/_.?&=-]))re"};
  RE2 scriptStyleHead{R"re((?is)<(script|style|head)\b.*?</(script|style|head)>)re"};
  RE2 tag{R"re((?is)<[^>]*>)re"};
  RE2 asciiSpaceRun{R"re(\s+)re"};
};

const Patterns& patterns() {
  // A local static is built once, on the first call, even when several threads arrive together.
  static const Patterns p;
  return p;
}

// Compared with the whole decoded key in lower case, so new entries must be lower case too.
constexpr std::array<std::string_view, 12> kRedirectKeys = {
    "url",    "redirect", "redirect_uri", "redirect_url", "return",      "return_to",
    "next",   "target",   "dest",         "destination",  "continue",    "callback"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 0x7F are
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    // Whole characters are decoded because single bytes would mislead: "À" is C3 80 in UTF-8, and
    // 80 alone would look like a control character.
    char32_t c = utf8::decode(s, i, n);
    if (isControl(c)) return true;
    i += n;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" becomes a blank in query values. None on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must still be there: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3,
      // so the escape is cut short.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Characters a path may hold unescaped when the URL is written out again.
bool pathCharAllowed(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// A raw path or fragment is kept as written when every character is allowed or a valid escape;
// otherwise its decoded form is escaped again.
std::string writeComponent(std::string_view raw, const std::string& decoded) {
  bool valid = true;
  for (std::size_t i = 0; i < raw.size() && valid; ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      valid = i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0;
      i += 2;
    } else {
      valid = pathCharAllowed(c);
    }
  }
  // Keeping the raw text preserves escapes that carry meaning: "/a%2Fb" stays as it is, while its
  // decoded form would be written as "/a/b". A blank in "/a b" makes the text invalid, and the
  // loop below writes "/a%20b".
  if (valid) return std::string(raw);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (pathCharAllowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool isIPv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  // The bound includes size() so that a trailing dot gives one more, empty part and is refused:
  // "1.2.3.4." is no address here.
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    // At most three digits get this far, so std::stoi can neither overflow nor throw.
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

struct ParsedURL {
  std::string scheme;
  std::string host;  // as written, port removed
  std::string port;
  std::string rawPath, path, rawQuery, rawFragment, fragment;
};

std::optional<ParsedURL> parseURL(std::string_view text) {
  ParsedURL u;
  std::string_view rest = text;
  auto colon = rest.find(':');
  // A colon at the start is refused here, which also makes scheme[0] below valid.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = rest.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  u.scheme = lower(scheme);
  rest.remove_prefix(colon + 1);
  // The fragment is cut off first because it may hold "/", "?" or "@", which would otherwise be
  // read as parts of the address in front of it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.rawFragment = std::string(rest.substr(hash + 1));
    auto f = unescape(u.rawFragment, false);
    if (!f) return std::nullopt;
    u.fragment = *f;
    rest = rest.substr(0, hash);
  }
  if (!rest.starts_with("//")) return std::nullopt;  // opaque form: no authority
  rest.remove_prefix(2);
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // user information
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay on the host, and safeAuthURL recognises an IPv6 literal by them.
    u.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    auto portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
      u.port = std::string(authority.substr(portColon + 1));
      authority = authority.substr(0, portColon);
    }
    // An escaped host is refused rather than decoded, so the name that is checked is the name that
    // is written out.
    if (authority.find('%') != std::string_view::npos) return std::nullopt;
    u.host = std::string(authority);
  }
  // An empty port passes: "host:" is treated like "host", and the colon is dropped when the
  // address is written.
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  auto path = unescape(rawPath, false);
  if (!path) return std::nullopt;
  u.rawPath = std::string(rawPath);
  u.path = *path;
  return u;
}

// Form values of a raw query; none when an escape is malformed or ";" separates pairs.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Some servers split pairs at ";" as well. In "a=1;url=//other.example" they would see a
    // redirect key that this parser would take for part of the value of "a".
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Keys are decoded before they are compared, so "%75rl" is recognised as "url". Pairs with the
    // same key are all kept, and the caller checks each one.
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

bool isRedirectKey(const std::string& lowerKey) {
  return std::find(kRedirectKeys.begin(), kRedirectKeys.end(), lowerKey) != kRedirectKeys.end();
}

// Whether the text begins with a scheme and its colon ("http:", "data:", "javascript:").
bool namesScheme(std::string_view v) {
  if (v.empty() || !std::isalpha(static_cast<unsigned char>(v[0]))) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == ':') return true;
    // A character that no scheme may hold ends the search, so in "a/b:c" the colon after the slash
    // does not count.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') return false;
  }
  return false;
}

// A redirect value (already percent-decoded) that could send the browser to another site or run
// script. Browsers go to "http:evil.example" as to http://evil.example/, and read "\" as "/", so
// any scheme at all and any backslash anywhere are refused, not only the "://" forms.
bool leavesSite(std::string_view value) {
  // Blanks around the value are trimmed first so that they cannot hide a leading "//". A path such
  // as "/inbox" passes.
  std::string v(utf8::trimSpace(lower(value)));
  return v.find("://") != std::string::npos || v.starts_with("//") || namesScheme(v) ||
         v.find('\\') != std::string::npos;
}

}  // namespace

bool asciiDNSName(std::string_view host) {
  // DNS allows 253 characters for a written name and 63 for each label.
  if (host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(i, end - i);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    i = end + 1;
  }
  return true;
}

std::string visibleAnchorText(std::string_view innerHtml) {
  const auto& p = patterns();
  std::string text(innerHtml);
  // The order matters. Script and style blocks go first, because removing only their tags would
  // leave their code as text. Entities are decoded after the tags are gone, so "&lt;b&gt;" stays
  // as the text "<b>". Blanks replace the tags to keep words apart: "Sign<br>in" becomes "Sign
  // in".
  RE2::GlobalReplace(&text, p.scriptStyleHead, " ");
  RE2::GlobalReplace(&text, p.tag, " ");
  text = decodeHtmlEntities(text);
  RE2::GlobalReplace(&text, p.asciiSpaceRun, " ");
  return std::string(utf8::trimSpace(text));
}

std::optional<AuthLink> safeAuthURL(std::string_view href) {
  // Decoding comes before the checks so that "&amp;" becomes "&" and a line break written as
  // "&#10;" is seen as the control character it is.
  std::string text = decodeHtmlEntities(utf8::trimSpace(href));
  if (text.empty() || hasControl(text)) return std::nullopt;
  auto url = parseURL(text);
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;

  std::string host = lower(url->host);
  if (host.empty() || host.starts_with("[") || isIPv4(host) || host.ends_with(".")) return std::nullopt;
  if (host == "localhost" || host.ends_with(".local") || host.ends_with(".localhost")) return std::nullopt;
  if (host.find_first_not_of("0123456789.") == std::string::npos) return std::nullopt;
  // Browsers read hosts such as "0x7f.1" or "127.1" as addresses: no public name ends in a
  // label that starts with a digit.
  std::string_view lastLabel = std::string_view(host).substr(host.rfind('.') == std::string::npos ? 0 : host.rfind('.') + 1);
  // For "0x7f.1" the last label is "1", so the host is refused although it is not made of digits
  // and dots alone.
  if (!lastLabel.empty() && std::isdigit(static_cast<unsigned char>(lastLabel[0]))) return std::nullopt;
  if (!url->port.empty() && url->port != "443") return std::nullopt;
  // Takes lower case only, hence the lowered copy. Hosts with letters outside ASCII are refused
  // here.
  if (!asciiDNSName(host)) return std::nullopt;
  // The check at the top saw "%0A" as three harmless characters; in the decoded path and fragment
  // it is a line break. Query keys and values get the same test once decoded below.
  if (hasControl(url->path) || hasControl(url->rawQuery) || hasControl(url->fragment)) return std::nullopt;

  auto query = parseQuery(url->rawQuery);
  if (!query) return std::nullopt;
  for (const auto& [key, value] : *query) {
    if (hasControl(key) || hasControl(value)) return std::nullopt;
    if (isRedirectKey(lower(key)) && leavesSite(value)) return std::nullopt;
  }

  // The address keeps the host's capitals as written, while the host returned beside it is in
  // lower case. The query is copied raw, since escaping it again could change a token.
  std::string written = url->scheme + "://" + url->host;
  if (!url->port.empty()) written += ":" + url->port;
  written += writeComponent(url->rawPath, url->path);
  if (!url->rawQuery.empty()) written += "?" + url->rawQuery;
  if (!url->rawFragment.empty()) written += "#" + writeComponent(url->rawFragment, url->fragment);
  return AuthLink{written, host};
}

std::optional<AuthLink> extractAuthActionLink(std::string_view html) {
  if (html.empty()) return std::nullopt;
  const auto& p = patterns();
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece attributes, inner;
  std::optional<AuthLink> found;
  // Each match moves input past the anchor. attributes and inner point into html and are not
  // copies.
  while (RE2::FindAndConsume(&input, p.anchor, &attributes, &inner)) {
    std::string attrs(attributes.data(), attributes.size());
    std::string lowered = lower(attrs);
    // Only this test uses the lowered copy. The href is read from attrs, because paths and tokens
    // may depend on case.
    if (RE2::PartialMatch(lowered, p.hiddenAttribute) || RE2::PartialMatch(lowered, p.ariaHidden) ||
        RE2::PartialMatch(lowered, p.hiddenStyle))
      continue;
    std::string doubleQuoted, singleQuoted, bare;
    if (!RE2::PartialMatch(attrs, p.href, &doubleQuoted, &singleQuoted, &bare)) continue;
    const std::string& href = !doubleQuoted.empty() ? doubleQuoted : !singleQuoted.empty() ? singleQuoted : bare;
    std::string visible = visibleAnchorText(std::string_view(inner.data(), inner.size()));
    bool signInWords = !visible.empty() && RE2::PartialMatch(visible, p.signInWording);
    // "Continue" alone is weak evidence, so such an anchor stays in the running only until its
    // address is tested below: ".../login" is accepted, ".../offers" is not.
    if (!signInWords && !RE2::PartialMatch(visible, p.continueWording)) continue;
    auto link = safeAuthURL(href);
    if (!link) continue;
    if (!signInWords && !RE2::PartialMatch(lower(link->url), p.signInAddress)) continue;
    // Only anchors that passed every test count here, so a rejected link beside the real one does
    // no harm.
    if (found) return std::nullopt;  // two candidates: ambiguous
    found = std::move(link);
  }
  return found;
}

}  // namespace velmora
