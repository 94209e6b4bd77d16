/*
 * Reads a header value in one pass as a list of bracketed identifiers. parseMessageIdList
 * alternates between skipping comments or blanks and taking one identifier, and one Scanner holds
 * the position both steps advance. A failed step does not rewind that position, so the first
 * failure ends the whole parse.
 */
#include "core/mime/message_ids.hpp"

#include <cstring>

#include "core/mime/cfws.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so without the first test a NUL byte
  // would pass.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Printable ASCII except "[", "]" and "\".
bool isDtext(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126); }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool atEnd() const { return i_ >= s_.size(); }

  bool skipCfws() { return velmora::skipCfws(s_, i_); }

  bool messageId(std::string& out) {
    if (!consume('<')) return false;
    std::size_t leftStart = i_;
    if (!dotAtomText()) return false;
    std::size_t leftEnd = i_;
    if (!consume('@')) return false;
    std::size_t rightStart = i_;
    // The square brackets stay in the identifier: "<a@[b]>" gives "a@[b]".
    if (i_ < s_.size() && s_[i_] == '[') {
      ++i_;
      while (i_ < s_.size() && isDtext(s_[i_])) ++i_;
      if (!consume(']')) return false;
    } else if (!dotAtomText()) {
      return false;
    }
    std::size_t rightEnd = i_;
    if (!consume('>')) return false;
    out.assign(s_.substr(leftStart, leftEnd - leftStart));
    out += '@';
    out += s_.substr(rightStart, rightEnd - rightStart);
    return true;
  }

 private:
  bool consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Atom characters and dots; international identifiers may hold UTF-8 as well.
  bool dotAtomText() {
    std::size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = s_[i_];
      if (isAtext(c) || c == '.') {
        ++i_;
      } else if (c >= 0x80) {
        std::size_t n;
        utf8::decode(s_, i_, n);
        // UTF-8 writes characters from 0x80 up in at least two bytes, so a length of one is
        // malformed.
        if (n == 1) return false;
        i_ += n;
      } else {
        break;
      }
    }
    // Dots may stand anywhere, as in "a..b", but empty text is refused.
    return i_ > start;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> parseMessageIdList(std::string_view value) {
  std::vector<std::string> ids;
  Scanner scan(value);
  while (true) {
    if (!scan.skipCfws()) return std::nullopt;
    // Tested after the skip, so trailing blanks are accepted; "<a@b><c@d>" gives two identifiers,
    // and repeats are kept.
    if (scan.atEnd()) return ids;
    std::string id;
    if (!scan.messageId(id)) return std::nullopt;
    ids.push_back(std::move(id));
  }
}

}  // namespace velmora
