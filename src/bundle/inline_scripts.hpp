#pragma once
// The inline scripts of a page document and their content-security-policy source expressions.
// Each script's exact text (everything between the opening and the closing tag) is hashed.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// The texts of the <script> elements without a src attribute, in document order.
std::vector<std::string> inlineScripts(std::string_view html);

// "'sha256-" + base64(SHA-256(text)) + "'".
std::string scriptHashSource(std::string_view text);

}  // namespace velmora::desktop
