#include "core/mime/quotes.hpp"

#include <re2/re2.h>

#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

const RE2& wroteLine() {
  static const RE2 re("^On .+ wrote:\\s*$");
  return re;
}

const RE2& originalMessageLine() {
  static const RE2 re("(?i)^-{2,}\\s*Original Message\\s*-{2,}$");
  return re;
}

bool blankOrQuoted(std::string_view line) {
  return (!line.empty() && line.front() == '>') || utf8::trimSpace(line).empty();
}

// The patterns see valid UTF-8 so that a broken byte reads as one character, as it does
// everywhere else; the split itself always cuts the original text.
bool matches(std::string_view line, const RE2& re) {
  if (utf8::isValid(line)) return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re);
  std::string clean = utf8::sanitize(line);
  return RE2::PartialMatch(clean, re);
}

bool opensQuote(std::string_view line, bool restQuoted) {
  if (line.size() >= 3 && line.substr(0, 3) == "On " && matches(line, wroteLine())) return true;
  std::string_view trimmed = utf8::trimSpace(line);
  if (trimmed.size() >= 4 && trimmed[0] == '-' && matches(trimmed, originalMessageLine())) return true;
  return !line.empty() && line.front() == '>' && restQuoted;
}

}  // namespace

bool isQuoteHeaderLine(std::string_view trimmedLine) {
  return matches(trimmedLine, wroteLine()) || matches(trimmedLine, originalMessageLine());
}

bool allQuoted(const std::vector<std::string_view>& lines) {
  for (auto line : lines)
    if (!blankOrQuoted(line)) return false;
  return true;
}

namespace {

// Where the quoted tail of `body` starts, or npos when there is none.
std::size_t quoteStart(std::string_view body) {
  // A ">" line opens the tail only when every line after it is quoted or blank, that is when
  // it comes after the last line that is neither. Finding that line once from the end keeps
  // a long body of ">" lines to one pass instead of one pass per line.
  std::size_t lastPlainLineStart = std::string_view::npos;  // none: every line is quoted or blank
  for (std::size_t end = body.size();;) {
    std::size_t nl = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (!blankOrQuoted(body.substr(start, end - start))) {
      lastPlainLineStart = start;
      break;
    }
    if (start == 0) break;
    end = start - 1;
  }

  for (std::size_t start = 0;;) {
    std::size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    bool restQuoted = lastPlainLineStart == std::string_view::npos || start > lastPlainLineStart;
    if (opensQuote(line, restQuoted)) return start;
    if (nl == std::string_view::npos) return std::string_view::npos;
    start = nl + 1;
  }
}

// The new text before a quoted tail starting at `start`: the lines before it joined by line
// feeds, up to the feed that ends them, without trailing white space.
std::string_view textBefore(std::string_view body, std::size_t start) {
  return utf8::trimRightSpace(start == 0 ? std::string_view() : body.substr(0, start - 1));
}

}  // namespace

QuoteSplit splitQuoted(std::string_view body) {
  std::size_t start = quoteStart(body);
  if (start == std::string_view::npos) return {std::string(body), {}};
  return {std::string(textBefore(body, start)), std::string(body.substr(start))};
}

std::string snippet(std::string_view body) {
  // The new text is read where it lies in the body: only its first characters are kept.
  std::size_t start = quoteStart(body);
  std::string_view text = start == std::string_view::npos ? body : textBefore(body, start);
  return utf8::collapsedPrefix(text.empty() ? body : text, kSnippetChars);
}

}  // namespace velmora
