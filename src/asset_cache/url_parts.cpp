/*
 * Splits addresses into parts and converts form-encoded text both ways. parseUrl cuts from the
 * outside in: scheme, fragment, query, then authority and path, each step working on what the one
 * before left. Parts stay percent-encoded there; decoding is a separate step, so an escaped
 * delimiter never changes where a split falls.
 */
#include "asset_cache/url_parts.hpp"

#include <cctype>

#include "base/ascii.hpp"

namespace velmora::desktop {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the raw text, so decoded output is not decoded again: "%2541" gives "%41". With
// plusIsSpace, "+" becomes a space, while "%2B" still yields a real plus.
std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string formDecode(std::string_view s) { return decode(s, true); }

}  // namespace

std::string percentDecode(std::string_view text) { return decode(text, false); }

std::optional<UrlParts> parseUrl(std::string_view url) {
  UrlParts p;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // A scheme starts with a letter; digits, "+", "-" and "." are accepted only after it.
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  p.scheme = asciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  // The fragment goes before the query, so a "?" inside it is not taken for a query, and neither
  // part can supply a "/" or "@" to the authority.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    p.hasAuthority = true;
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    p.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host contains colons of its own, so the port is looked for only after the
    // "]"; the brackets stay in the host.
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority.front() != ':') return std::nullopt;
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      authority.remove_prefix(c);
    } else {
      authority = {};
    }
    // From here authority holds only ":port" or nothing; a lone ":" leaves the port unset.
    if (authority.starts_with(":") && authority.size() > 1) {
      unsigned port = 0;
      for (char c : authority.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the number from overflowing however long the text is:
        // "70000" is refused at its fifth digit.
        if (port > 65535) return std::nullopt;
      }
      p.port = port;
    }
    p.host = asciiLower(host);
  } else {
    p.path = std::string(rest);
  }
  return p;
}

std::optional<std::string> originOf(std::string_view url) {
  auto p = parseUrl(url);
  if (!p || !p->hasAuthority) return std::nullopt;
  std::string origin = p->scheme + "://" + p->host;
  if (p->port) origin += ":" + std::to_string(*p->port);
  return origin;
}

std::vector<std::pair<std::string, std::string>> parseFormQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    // Empty pieces are skipped and a piece without "=" gets an empty value: "a=1&&b" gives ("a",
    // "1") and ("b", "").
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(formDecode(key), formDecode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string formEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that those from 0x80 up index the hex table correctly; "/"
  // (0x2F) becomes "%2F".
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace velmora::desktop
