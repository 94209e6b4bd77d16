#include "core/mime/html_text.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "core/mime/html_entities.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

const RE2& hiddenElements() {
  static const RE2 re("(?is)<(script|style|head)\\b.*?</(script|style|head)>");
  return re;
}

const RE2& lineBreakTags() {
  static const RE2 re("(?i)<br\\s*/?>|</(p|div|li|tr|h[1-6]|blockquote)>");
  return re;
}

const RE2& anyTag() {
  static const RE2 re("<[^>]*>");
  return re;
}

// Only the text between tags matters once they are gone; a search for "<" first spares
// the regular expressions the common case of tag-free text.
void replaceAll(std::string& text, const RE2& re, std::string_view with) {
  if (text.find('<') == std::string::npos) return;
  RE2::GlobalReplace(&text, re, re2::StringPiece(with.data(), with.size()));
}

}  // namespace

std::string htmlToText(std::string_view html) {
  std::string text = utf8::sanitize(html);
  replaceAll(text, hiddenElements(), "");
  replaceAll(text, lineBreakTags(), "\n");
  replaceAll(text, anyTag(), "");
  text = decodeHtmlEntities(text);

  // Lines: white space collapsed and trimmed; then runs of three or more line feeds
  // become two, which is the same as letting at most one empty line follow another line.
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  int pendingNewlines = 0;
  bool first = true;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string collapsed = utf8::collapseSpaces(line);
    if (!first) ++pendingNewlines;
    first = false;
    if (!collapsed.empty()) {
      if (!out.empty()) out.append(std::size_t(std::min(pendingNewlines, 2)), '\n');
      pendingNewlines = 0;
      out += collapsed;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace velmora
