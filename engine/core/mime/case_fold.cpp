/*
 * Folds text to a form where letter case no longer matters: pure ASCII is lowered directly, and
 * anything else is made valid UTF-8 and folded by GLib in pieces between NUL bytes.
 */
#include "core/mime/case_fold.hpp"

#include <glib.h>

#include "core/mime/utf8.hpp"

namespace velmora {

std::string foldCase(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  // Full folding of ASCII only lowers A to Z, so this short way gives the same result without
  // calling GLib.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string valid = utf8::sanitize(text);
  std::string out;
  // The folding works on C strings; a NUL inside the text is kept and folding goes on after it.
  for (std::size_t from = 0; from <= valid.size();) {
    std::size_t nul = valid.find('\0', from);
    std::size_t end = nul == std::string::npos ? valid.size() : nul;
    gchar* folded = g_utf8_casefold(valid.data() + from, static_cast<gssize>(end - from));
    if (folded) {
      out += folded;
      g_free(folded);
    } else {
      out.append(valid, from, end - from);
    }
    // After a trailing NUL, `from` equals the size: one last empty piece is folded, then the loop
    // ends here.
    if (nul == std::string::npos) break;
    out.push_back('\0');
    from = nul + 1;
  }
  return out;
}

bool equalFolded(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

}  // namespace velmora
