#include "core/mime/html_text.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/mime/html_entities.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool tagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != b[i]) return false;
  return true;
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return sameWord(name, n); });
}

// Elements whose content a reader never shows: their text goes with them.
bool hiddenElement(std::string_view name) { return oneOf(name, {"script", "style", "head", "title"}); }

// A line break, or the end of an element that ends a line of its own.
bool breaksLine(std::string_view name, bool closing) {
  if (oneOf(name, {"br", "hr"})) return true;
  return closing && oneOf(name, {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre",
                                 "dt", "dd", "caption", "figcaption", "address", "legend", "summary"});
}

// Elements a page shows apart from the text around them (blocks and table cells): their tags
// keep the words on either side from running together. Any other tag (bold, links, spans and
// tags no page knows) joins the text beside it, as a page shows it.
bool keepsApart(std::string_view name) {
  return oneOf(name, {"p",       "div",    "li",      "tr",      "td",       "th",         "h1",     "h2",
                      "h3",      "h4",     "h5",      "h6",      "blockquote", "pre",      "dt",     "dd",
                      "dl",      "ul",     "ol",      "table",   "thead",    "tbody",      "tfoot",  "caption",
                      "figure",  "figcaption", "address", "legend", "fieldset", "form",     "details", "summary",
                      "section", "article", "aside",  "header",  "footer",   "nav",        "main",   "center",
                      "body",    "html",   "frameset", "frame",  "noframes", "iframe",     "option",
                      "hgroup",  "menu",   "dir"});
}

// Finds `</name` followed by the end of the name, case-insensitively, from `from`; npos when
// there is none.
std::size_t findClosingTag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    std::size_t end = at + 2 + name.size();
    if (end > html.size() || !sameWord(html.substr(at + 2, name.size()), name)) continue;
    if (end == html.size() || tagSpace(html[end]) || html[end] == '/' || html[end] == '>') return at;
  }
  return std::string_view::npos;
}

// Where the tag that starts at `at` (just after its name) ends: one past its ">", with quoted
// attribute values read as values, so a ">" or a "<p>" inside one is no markup. A tag left open
// runs to the end, as a browser reads it.
std::size_t tagEnd(std::string_view html, std::size_t at) {
  while (at < html.size()) {
    char c = html[at];
    if (c == '>') return at + 1;
    if (c == '=') {
      ++at;
      while (at < html.size() && tagSpace(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        std::size_t close = html.find(html[at], at + 1);
        if (close == std::string_view::npos) return html.size();
        at = close + 1;
      }
      continue;
    }
    ++at;
  }
  return html.size();
}

// The text of the HTML with its markup taken out: what a page would show, with a line feed for
// each line break and a blank between elements shown apart. Character references stay encoded.
std::string shownText(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  // Once a head is found without its end, no later one has one either: searching again for
  // each would make a page of open heads quadratic.
  bool headsClose = true;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    std::string_view rest = html.substr(lt);
    if (rest.starts_with("<!--")) {
      // A comment: to its "-->", or to the end when it is never closed.
      std::size_t end = html.find("-->", lt + 4);
      if (rest.starts_with("<!-->")) i = lt + 5;
      else if (rest.starts_with("<!--->")) i = lt + 6;
      else i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t nameStart = lt + (closing ? 2 : 1);
    if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?' || (closing && (nameStart >= html.size() ||
                                                                            !asciiLetter(html[nameStart]))))) {
      // A declaration, a processing instruction or a broken end tag: none of it is shown.
      std::size_t gt = html.find('>', lt + 1);
      i = gt == std::string_view::npos ? html.size() : gt + 1;
      continue;
    }
    if (nameStart >= html.size() || !asciiLetter(html[nameStart])) {
      // A "<" that opens no tag ("a < b") is text.
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    std::size_t nameEnd = nameStart;
    while (nameEnd < html.size() && !tagSpace(html[nameEnd]) && html[nameEnd] != '/' && html[nameEnd] != '>') ++nameEnd;
    std::string_view name = html.substr(nameStart, nameEnd - nameStart);
    i = tagEnd(html, nameEnd);
    if (!closing && hiddenElement(name)) {
      bool head = sameWord(name, "head");
      if (head && !headsClose) continue;
      std::size_t close = findClosingTag(html, i, name);
      if (close == std::string_view::npos) {
        // A script or style never closed runs to the end of the page; a head never closed
        // hides nothing more than the elements of its own that are hidden anyway.
        if (head) headsClose = false;
        else i = html.size();
        continue;
      }
      i = tagEnd(html, close + 2 + name.size());
      continue;
    }
    if (breaksLine(name, closing)) out.push_back('\n');
    else if (keepsApart(name)) out.push_back(' ');
  }
  return out;
}

}  // namespace

std::string htmlToText(std::string_view html) {
  std::string text = decodeHtmlEntities(shownText(utf8::sanitize(html)));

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
