/*
 * Scans HTML text for script elements without a src attribute and turns a script's text into the
 * hash expression a content security policy accepts. Tags are matched in a lower-cased copy while
 * the script texts are cut from the original at the same offsets, which works because ASCII
 * folding keeps every byte in its place. The cut text must stay byte for byte as it is, since a
 * browser compares the expression with its own hash of the script.
 */
#include "bundle/inline_scripts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

#include "base/ascii.hpp"

namespace velmora::desktop {

namespace {

// Whether a tag's attribute text names `name` as an attribute (not inside a value).
bool hasAttribute(std::string_view attrs, std::string_view name) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
    size_t start = i;
    while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '=' &&
           attrs[i] != '/')
      ++i;
    if (i > start && attrs.substr(start, i - start) == name) return true;
    while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
    // A value is skipped as a whole, so `data-a="src"` does not count as a src attribute.
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        // Steps over the closing quote. If the quote is never closed, `i` ends one past the size,
        // which the `<` tests still read as the end.
        ++i;
      } else {
        while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
      }
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> inlineScripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::string low = asciiLower(html);
  size_t pos = 0;
  for (;;) {
    size_t open = low.find("<script", pos);
    if (open == std::string::npos) break;
    size_t nameEnd = open + 7;
    // "<scripts>" or "<script-x>" are other elements.
    if (nameEnd < low.size() && !std::isspace(static_cast<unsigned char>(low[nameEnd])) && low[nameEnd] != '>' &&
        low[nameEnd] != '/') {
      // The position has to move past this name, or the next search would find the same tag again.
      pos = nameEnd;
      continue;
    }
    // The tag ends at the first ">" outside a quoted attribute value.
    size_t i = nameEnd;
    char quote = 0;
    for (; i < low.size(); ++i) {
      if (quote) {
        if (low[i] == quote) quote = 0;
      } else if (low[i] == '"' || low[i] == '\'') {
        quote = low[i];
      } else if (low[i] == '>') {
        break;
      }
    }
    // An unfinished tag or a missing closing tag ends the scan; the scripts found before it are
    // still returned.
    if (i >= low.size()) break;
    std::string_view attrs = std::string_view(low).substr(nameEnd, i - nameEnd);
    size_t bodyStart = i + 1;
    size_t close = low.find("</script", bodyStart);
    if (close == std::string::npos) break;
    // `attrs` comes from the lower-cased copy, so `SRC=` is recognised too.
    if (!hasAttribute(attrs, "src")) scripts.emplace_back(html.substr(bodyStart, close - bodyStart));
    pos = close + 8;
  }
  return scripts;
}

std::string scriptHashSource(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  // The 32 digest bytes become 44 characters and a terminating zero, which fit in 64; `n` is 44
  // and leaves the zero out.
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

}  // namespace velmora::desktop
