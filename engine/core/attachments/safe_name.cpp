#include "core/attachments/safe_name.hpp"

#include <glib.h>

namespace velmora {
namespace {

constexpr std::size_t kExtensionMaxBytes = 20;

bool separator(gunichar c) { return c == '/' || c == '\\'; }

// Characters that show as nothing or as blank space: control and format characters (zero-width
// and direction controls among them), every kind of space and line separator, and the letters
// and marks drawn empty. A run of them could pad a name until its real extension falls out of
// sight, or disguise it; each run becomes one plain space.
bool blankOrInvisible(gunichar c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_FORMAT:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  // Hangul fillers and the blank Braille pattern.
  if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800) return true;
  // Marks that draw nothing of their own: the combining grapheme joiner, the Khmer inherent
  // vowels, the Mongolian and the general variation selectors.
  return c == 0x034F || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180D) || c == 0x180F ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

void appendChar(std::string& out, gunichar c) {
  char buf[6];
  int n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<std::size_t>(n));
}

// Decodes UTF-8 leniently: an invalid byte stands for U+FFFD, so the result is always valid UTF-8.
// Path separators go; a dropped separator does not end a run of blanks.
std::string filtered(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inBlankRun = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char* p = in.data() + i;
    // GLib reads a zero byte as the end of its text, never as a character; here it is one
    // more control character.
    gunichar c = *p == '\0' ? 0 : g_utf8_get_char_validated(p, static_cast<gssize>(in.size() - i));
    std::size_t len;
    if (*p == '\0') {
      len = 1;
    } else if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      c = 0xFFFD;
      len = 1;
    } else {
      len = static_cast<std::size_t>(g_utf8_next_char(p) - p);
    }
    i += len;
    if (separator(c)) continue;
    if (blankOrInvisible(c)) {
      if (!inBlankRun) out.push_back(' ');
      inBlankRun = true;
      continue;
    }
    inBlankRun = false;
    appendChar(out, c);
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    gunichar c = g_utf8_get_char(s.data());
    if (!g_unichar_isspace(c)) break;
    s.remove_prefix(static_cast<std::size_t>(g_utf8_next_char(s.data()) - s.data()));
  }
  while (!s.empty()) {
    const char* start = g_utf8_find_prev_char(s.data(), s.data() + s.size());
    if (!start) break;
    if (!g_unichar_isspace(g_utf8_get_char(start))) break;
    s.remove_suffix(static_cast<std::size_t>(s.data() + s.size() - start));
  }
  return s;
}

// Removes whole characters from the end until the text fits in `limit` bytes.
std::string_view cutToBytes(std::string_view s, std::size_t limit) {
  while (s.size() > limit) {
    const char* start = g_utf8_find_prev_char(s.data(), s.data() + s.size());
    if (!start) return {};
    s.remove_suffix(static_cast<std::size_t>(s.data() + s.size() - start));
  }
  return s;
}

}  // namespace

std::string_view fileExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

std::string safeName(std::string_view name) {
  std::string clean = filtered(name);
  std::string_view s = trimSpace(clean);
  // A leading dot would hide the file or make it "..", so leading dots go with leading blanks.
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  if (s.empty()) return "attachment";
  if (s.size() <= kSafeNameMaxBytes) return std::string(s);

  std::string_view ext = fileExtension(s);
  std::string_view stem = s.substr(0, s.size() - ext.size());
  // A very long "extension" is more likely part of the name; it is not worth keeping.
  if (ext.size() > kExtensionMaxBytes) ext = {};
  // A cut that ends in the blank left of a run would leave it before the extension, or at the end.
  stem = trimSpace(cutToBytes(stem, kSafeNameMaxBytes - ext.size()));
  std::string out(stem);
  out.append(ext);
  return out;
}

}  // namespace velmora
