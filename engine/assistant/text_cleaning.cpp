#include "assistant/text_cleaning.hpp"

#include <vector>

#include "core/mime/html_entities.hpp"
#include "core/mime/quotes.hpp"
#include "core/mime/utf8.hpp"

namespace velmora::assistant {

namespace {

bool droppedControl(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive match of an ASCII word at text[i].
bool startsWithWord(std::string_view text, std::size_t i, std::string_view word) {
  if (text.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lowerAscii(text[i + k]) != word[k]) return false;
  return true;
}

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The position after the first closing tag "</script", "</style" or "</head" (any of the three,
// as the pattern the rule is written in allows) and its ">", or npos.
std::size_t afterClosingElement(std::string_view text, std::size_t from) {
  for (std::size_t i = text.find("</", from); i != std::string_view::npos; i = text.find("</", i + 2)) {
    for (std::string_view name : {"script", "style", "head"}) {
      std::size_t gt = i + 2 + name.size();
      if (startsWithWord(text, i + 2, name) && gt < text.size() && text[gt] == '>') return gt + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view cutAtCharBoundary(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Step back over continuation bytes to the start of the sequence that straddles the cut, then
  // keep that sequence only if it is whole.
  std::size_t start = end;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  if (start < end) {
    std::size_t length = 0;
    (void)utf8::decode(text, start, length);
    if (start + length > end) end = start;
  }
  return text.substr(0, end);
}

std::string sanitizeAIText(std::string_view text, long n) {
  std::string out;
  if (n <= 0) return out;
  long kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < n;) {
    std::size_t length = 0;
    char32_t c = utf8::decode(text, i, length);
    i += length;
    if (c <= 0xFF && droppedControl(c)) continue;
    utf8::append(out, c);
    ++kept;
  }
  return std::string(utf8::trimSpace(out));
}

std::string stripMarkup(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  // Positions past which no closing "</script"-like tag or ">" exists; remembered so that a text
  // of many unclosed "<" is still scanned once, not once per "<".
  std::size_t noCloser = std::string_view::npos, noGreater = std::string_view::npos;
  std::size_t nextGreater = std::string_view::npos;
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c != '<') {
      out.push_back(c);
      ++i;
      continue;
    }
    // An element whose content goes too: "<script", "<style" or "<head" followed by a word end.
    bool element = false;
    for (std::string_view name : {"script", "style", "head"}) {
      std::size_t after = i + 1 + name.size();
      if (startsWithWord(html, i + 1, name) && (after >= html.size() || !isWordChar(html[after]))) {
        element = true;
        break;
      }
    }
    if (element && (noCloser == std::string_view::npos || i < noCloser)) {
      std::size_t end = afterClosingElement(html, i + 1);
      if (end != std::string_view::npos) {
        out.push_back(' ');
        i = end;
        continue;
      }
      noCloser = i;  // no closing tag after here: never search again
    }
    // Any other tag: 1 to 1000 characters up to the next ">".
    if (noGreater == std::string_view::npos || i < noGreater) {
      // The next ">" serves every "<" before it, so it is searched for once per ">".
      if (nextGreater == std::string_view::npos || nextGreater <= i) nextGreater = html.find('>', i + 1);
      std::size_t gt = nextGreater;
      if (gt == std::string_view::npos) {
        noGreater = i;
      } else {
        // Characters are counted only where bytes leave it open: under 1001 bytes is under 1001
        // characters, over 4000 bytes is over 1000 characters.
        std::size_t bytes = gt - i - 1, chars = bytes;
        if (bytes > 4000) {
          chars = 1001;
        } else if (bytes > 1000) {
          chars = 0;
          for (std::size_t k = i + 1; k < gt && chars <= 1000;) {
            std::size_t length = 0;
            (void)utf8::decode(html, k, length);
            k += length;
            ++chars;
          }
        }
        if (chars >= 1 && chars <= 1000) {
          out.push_back(' ');
          i = gt + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string sanitizeEmailBody(std::string_view body, long n) {
  std::string text = decodeHtmlEntities(cutAtCharBoundary(body, kBodyPrefixBytes));
  text = stripMarkup(text);
  QuoteSplit split = splitQuoted(text);
  std::string kept;
  std::string_view rest = split.text;
  bool first = true;
  while (true) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    std::string_view trimmed = utf8::trimSpace(line);
    bool dropped = (!trimmed.empty() && trimmed.front() == '>') || isQuoteHeaderLine(trimmed);
    if (!dropped) {
      if (!first) kept.push_back('\n');
      kept.append(line);
      first = false;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return sanitizeAIText(kept, n);
}

}  // namespace velmora::assistant
