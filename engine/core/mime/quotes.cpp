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

std::vector<std::string_view> splitLines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t nl = body.find('\n');
    lines.push_back(body.substr(0, nl));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return lines;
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

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

bool allQuoted(const std::vector<std::string_view>& lines) {
  for (auto line : lines)
    if (!blankOrQuoted(line)) return false;
  return true;
}

QuoteSplit splitQuoted(std::string_view body) {
  std::vector<std::string_view> lines = splitLines(body);
  // restQuoted[i]: lines i.. are all quoted or blank. Worked out once from the end, so a
  // long body of ">" lines costs one pass rather than one pass per line.
  std::vector<bool> restQuoted(lines.size() + 1, true);
  for (std::size_t i = lines.size(); i-- > 0;) restQuoted[i] = restQuoted[i + 1] && blankOrQuoted(lines[i]);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!opensQuote(lines[i], restQuoted[i])) continue;
    std::string text = join(lines, 0, i);
    text.resize(utf8::trimRightSpace(text).size());
    return {std::move(text), join(lines, i, lines.size())};
  }
  return {std::string(body), {}};
}

std::string snippet(std::string_view body) {
  QuoteSplit split = splitQuoted(body);
  std::string source = split.text.empty() ? std::string(body) : std::move(split.text);
  std::string collapsed = utf8::collapseSpaces(utf8::sanitize(source));
  bool cut = false;
  std::string_view kept = utf8::prefixChars(collapsed, kSnippetChars, cut);
  return std::string(kept);
}

}  // namespace velmora
