#include "core/attachments/safe_name.hpp"

#include <glib.h>

namespace velmora {
namespace {

constexpr std::size_t kExtensionMaxBytes = 20;

// Control characters, path separators and invisible format characters (zero-width and
// bidirectional controls) can disguise a name, so none of them survive.
bool dropped(gunichar c) {
  if (c == '/' || c == '\\') return true;
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return g_unichar_type(c) == G_UNICODE_FORMAT;
}

void appendChar(std::string& out, gunichar c) {
  char buf[6];
  int n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<std::size_t>(n));
}

// Decodes UTF-8 leniently: an invalid byte stands for U+FFFD, so the result is always valid UTF-8.
std::string filtered(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const char* p = in.data() + i;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(in.size() - i));
    std::size_t len;
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      c = 0xFFFD;
      len = 1;
    } else {
      len = static_cast<std::size_t>(g_utf8_next_char(p) - p);
    }
    i += len;
    if (!dropped(c)) appendChar(out, c);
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
  stem = cutToBytes(stem, kSafeNameMaxBytes - ext.size());
  std::string out(stem);
  out.append(ext);
  return out;
}

}  // namespace velmora
