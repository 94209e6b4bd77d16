#include "sync/compose/address_list.hpp"

#include <gmime/gmime.h>

#include <cstring>
#include <string>

#include "core/mime/gmime_handles.hpp"
#include "core/mime/utf8.hpp"
#include "sync/compose/header_text.hpp"

namespace velmora::compose {
namespace {

// Printable ASCII except "[", "]" and "\".
bool isDtext(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126); }

// Encoded words in a display name become text; GMime knows the character sets.
std::string decodePhrase(const std::string& raw) {
  if (raw.find("=?") == std::string::npos) return raw;
  gmime::ensureStarted();
  gmime::OwnedText decoded(g_mime_utils_header_decode_phrase(nullptr, raw.c_str()));
  if (!decoded) return raw;
  return utf8::sanitize(decoded.get());
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool atEnd() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // Folding white space and comments (nested, with quoted pairs). False on an open comment.
  bool cfws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '(') {
        if (!comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // One mailbox or group, appending its addresses. False when none stands here.
  bool address(std::vector<Address>& out) {
    std::size_t start = i_;
    if (group(out)) return true;
    i_ = start;
    Address a;
    if (!mailbox(a)) return false;
    out.push_back(std::move(a));
    return true;
  }

  bool mailbox(Address& out) {
    std::size_t start = i_;
    // name-addr: an optional phrase, then an address in angle brackets.
    std::string name;
    (void)phrase(name);  // no phrase leaves the position where it was
    if (!cfws()) return false;
    if (consume('<')) {
      std::string spec;
      if (!addrSpec(spec) || !consume('>') || !cfws()) return false;
      out.Name = decodePhrase(name);
      out.Email = std::move(spec);
      return true;
    }
    // addr-spec alone.
    i_ = start;
    if (!cfws()) return false;
    std::string spec;
    if (!addrSpec(spec) || !cfws()) return false;
    out.Name.clear();
    out.Email = std::move(spec);
    return true;
  }

 private:
  bool group(std::vector<Address>& out) {
    std::string name;
    if (!phrase(name) || !cfws() || !consume(':')) return false;
    std::vector<Address> members;
    if (!cfws()) return false;
    if (!peek(';')) {
      Address a;
      if (!mailbox(a)) return false;
      members.push_back(std::move(a));
      while (consume(',')) {
        Address b;
        if (!mailbox(b)) return false;
        members.push_back(std::move(b));
      }
    }
    if (!consume(';') || !cfws()) return false;
    for (auto& m : members) out.push_back(std::move(m));
    return true;
  }

  bool comment() {
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        ++i_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  // Words (atoms, quoted strings) separated by white space; dots between words are allowed
  // (the obsolete form many senders still use, "J. Smith"). The words are joined by blanks.
  bool phrase(std::string& out) {
    std::size_t start = i_;
    out.clear();
    int words = 0;
    while (true) {
      std::size_t before = i_;
      if (!cfws()) {
        i_ = before;
        break;
      }
      std::string word;
      if (peek('"')) {
        if (!quoted(word)) return false;
      } else if (!atom(word, true)) {
        i_ = before;
        break;
      }
      if (words > 0) out += ' ';
      out += word;
      ++words;
    }
    if (words == 0) {
      i_ = start;
      return false;
    }
    return true;
  }

  // An atom; in display names it may carry dots and UTF-8 letters.
  bool atom(std::string& out, bool inPhrase) {
    std::size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = s_[i_];
      if (isAtext(c) || (inPhrase && c == '.')) {
        ++i_;
      } else if (inPhrase && c >= 0x80) {
        std::size_t n;
        utf8::decode(s_, i_, n);
        if (n == 1) return false;
        i_ += n;
      } else {
        break;
      }
    }
    if (i_ == start) return false;
    out.assign(s_.substr(start, i_ - start));
    return true;
  }

  // A quoted string without its quotes and with its quoted pairs resolved. ASCII only when
  // it is a local part; display names may hold UTF-8.
  bool quoted(std::string& out, bool asciiOnly = false) {
    if (!consume('"')) return false;
    out.clear();
    while (i_ < s_.size()) {
      unsigned char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        unsigned char q = s_[i_++];
        if (q < 0x20 && q != '\t') return false;
        out += static_cast<char>(q);
      } else if (c == '\r' || c == '\n' || c == 0) {
        return false;
      } else if (c >= 0x80) {
        if (asciiOnly) return false;
        std::size_t n;
        utf8::decode(s_, i_ - 1, n);
        if (n == 1) return false;
        out.append(s_.substr(i_ - 1, n));
        i_ += n - 1;
      } else if (c < 0x20 && c != '\t') {
        return false;
      } else {
        out += static_cast<char>(c);
      }
    }
    return false;
  }

  bool dotAtom(std::string& out) {
    std::string part;
    if (!atom(part, false)) return false;
    out = part;
    while (consume('.')) {
      if (!atom(part, false)) return false;
      out += '.';
      out += part;
    }
    return true;
  }

  // local-part "@" domain, written back in its plain form.
  bool addrSpec(std::string& out) {
    if (!cfws()) return false;
    std::string local;
    if (peek('"')) {
      std::string text;
      if (!quoted(text, true)) return false;
      local = "\"";
      for (char c : text) {
        if (c == '"' || c == '\\') local += '\\';
        local += c;
      }
      local += '"';
    } else if (!dotAtom(local)) {
      return false;
    }
    if (!cfws() || !consume('@') || !cfws()) return false;
    std::string domain;
    if (consume('[')) {
      std::size_t start = i_;
      while (i_ < s_.size() && isDtext(s_[i_])) ++i_;
      if (i_ == start || !consume(']')) return false;
      domain = "[" + std::string(s_.substr(start, i_ - start - 1)) + "]";
    } else if (!dotAtom(domain)) {
      return false;
    }
    if (!cfws()) return false;
    out = local + "@" + domain;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<Address>> parseAddressList(std::string_view text) {
  Reader r(text);
  std::vector<Address> out;
  if (!r.cfws()) return std::nullopt;
  if (!r.address(out)) return std::nullopt;
  while (r.consume(',')) {
    if (!r.address(out)) return std::nullopt;
  }
  if (!r.cfws() || !r.atEnd()) return std::nullopt;
  return out;
}

std::optional<Address> parseMailbox(std::string_view text) {
  Reader r(text);
  Address a;
  if (!r.mailbox(a) || !r.atEnd()) return std::nullopt;
  return a;
}

}  // namespace velmora::compose
