#include "sync/compose/header_text.hpp"

#include <cstring>

#include "core/mime/utf8.hpp"

namespace velmora::compose {
bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

namespace {

// Characters that Q encoding may leave as they are in every place an encoded word can stand
// (the phrase rules of RFC 2047 are the narrowest).
bool qSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

constexpr std::string_view kPrefix = "=?utf-8?q?";
constexpr std::string_view kSuffix = "?=";
constexpr std::size_t kMaxWord = 75;
constexpr std::size_t kFieldName = 10;

// Encoded words of at most 75 characters, never splitting a UTF-8 character, joined by
// CRLF and a blank (which a reader drops between adjacent encoded words).
std::string encodedWords(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += "\r\n ";
    out += kPrefix;
    out += word;
    out += kSuffix;
    word.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80) utf8::decode(text, i, n);
    std::string piece;
    for (std::size_t k = i; k < i + n; ++k) {
      unsigned char c = text[k];
      if (c == ' ') {
        piece += '_';
      } else if (qSafe(c)) {
        piece += static_cast<char>(c);
      } else {
        piece += '=';
        piece += hex[c >> 4];
        piece += hex[c & 15];
      }
    }
    // The first word shares its line with the field name ("Subject: ", "To: "), so it is
    // kept short enough for the line to stay within 76 characters.
    std::size_t limit = out.empty() ? kMaxWord - kFieldName : kMaxWord;
    if (!word.empty() && kPrefix.size() + word.size() + piece.size() + kSuffix.size() > limit) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

}  // namespace

std::string blankControls(std::string_view text) {
  std::string out = utf8::sanitize(text);
  for (char& c : out) {
    unsigned char u = c;
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

bool needsEncoding(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return true;
  return text.find("=?") != std::string_view::npos;
}

std::string unstructured(std::string_view text, std::size_t nameLength) {
  std::string clean = blankControls(text);
  bool longWord = false;
  for (std::size_t start = 0, blank; start < clean.size(); start = blank + 1) {
    blank = clean.find(' ', start);
    if (blank == std::string::npos) blank = clean.size();
    if (blank - start > 900) longWord = true;
  }
  // A word too long for one line can only be broken as encoded words.
  if (needsEncoding(clean) || longWord) return encodedWords(clean);
  // Plain ASCII: fold before a blank once a line grows long. Unfolding takes away only the
  // CRLF, so the text reads back unchanged.
  std::string out;
  std::size_t column = nameLength;
  std::size_t i = 0;
  while (i < clean.size()) {
    std::size_t next = clean.find(' ', i + 1);
    if (next == std::string::npos) next = clean.size();
    std::string_view piece(clean.data() + i, next - i);
    if (column + piece.size() > 76 && column > nameLength && piece.front() == ' ' && piece.size() > 1) {
      out += "\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
    i = next;
  }
  return out;
}

std::string phrase(std::string_view name) {
  std::string clean = blankControls(name);
  if (needsEncoding(clean)) return encodedWords(clean);
  bool atoms = !clean.empty() && clean.front() != ' ' && clean.back() != ' ' &&
               clean.find("  ") == std::string::npos;
  for (unsigned char c : clean)
    if (!isAtext(c) && c != ' ') atoms = false;
  if (atoms) return clean;
  std::string out = "\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string mailbox(const Address& address) {
  std::string email = blankControls(address.Email);
  if (address.Name.empty()) return email;
  return phrase(address.Name) + " <" + email + ">";
}

bool isMessageIdText(std::string_view id) {
  std::size_t at = id.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size() || id.find('@', at + 1) != std::string_view::npos)
    return false;
  for (unsigned char c : id)
    if (c != '@' && c != '.' && !isAtext(c)) return false;
  return true;
}

}  // namespace velmora::compose
