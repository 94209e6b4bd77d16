// Parsing of one complete response. The input has been framed already (every literal is
// complete and within limits), but nothing else about it is trusted.
#include <algorithm>
#include <cctype>

#include "sync/imap/errors.hpp"
#include "sync/imap/mutf7.hpp"
#include "sync/imap/numbers.hpp"
#include "sync/imap/response_parser.hpp"

namespace velmora::imap {
namespace {

// Bounds the recursion of skipValue, so that deeply nested input cannot exhaust the stack.
constexpr int kMaxDepth = 32;

// toupper is undefined for negative values, hence the cast to unsigned char before the call.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// '[' counts as an atom character but ']' does not, so an atom inside a response code ends before
// the closing bracket. Bytes from 0x80 up are accepted, since the comparison is made on the
// unsigned value.
bool atomChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return c != '(' && c != ')' && c != '{' && c != '"' && c != '%' && c != '*' && c != ']' && c != '\\';
}

// A forward-moving position in one response. The views it hands out point into the text given to
// the constructor, which must outlive them; std::string results are copies. A failed read may
// leave the position midway, so callers pass the error up instead of trying another reading.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // A line break counts as the end even when bytes follow it, which keeps the readers on the
  // current line. literal() is the one method that steps across a break.
  bool atEnd() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }
  // On a mismatch the position stays where it was, so callers can test for one character after
  // another.
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  Status expect(char c) {
    if (consume(c)) return {};
    return fail(protocolViolation(std::string("expected '") + c + "'"));
  }
  Status space() { return expect(' '); }

  // Characters up to a blank, bracket, parenthesis or line end.
  std::string_view atom() {
    size_t b = pos_;
    while (!atEnd() && atomChar(s_[pos_])) ++pos_;
    return s_.substr(b, pos_ - b);
  }
  // A keyword: an atom that also stops at "[" (FETCH item names, response code names, tags).
  std::string_view word() {
    size_t b = pos_;
    while (!atEnd() && atomChar(s_[pos_]) && s_[pos_] != '[') ++pos_;
    return s_.substr(b, pos_ - b);
  }
  // A flag or attribute: "\Seen", "\*", "$Label", "Keyword".
  Result<std::string_view> flag() {
    size_t b = pos_;
    if (consume('\\')) {
      // '*' is not an atom character, so "\*" needs its own case before the general loop.
      if (consume('*')) return s_.substr(b, pos_ - b);
    }
    // "]" is not an atom character, but keywords such as "OIB-Seen-[Gmail]/All" hold one.
    while (!atEnd() && (atomChar(s_[pos_]) || s_[pos_] == ']')) ++pos_;
    // Once a backslash is taken, pos_ is already past b, so a lone "\" has to be caught by the
    // second test.
    if (pos_ == b || (pos_ == b + 1 && s_[b] == '\\')) return fail(protocolViolation("expected a flag"));
    return s_.substr(b, pos_ - b);
  }
  std::string_view digits() {
    size_t b = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return s_.substr(b, pos_ - b);
  }
  Result<uint32_t> number32() {
    // Without digits the view is empty, and parseNumber32 turns that into an error.
    auto d = digits();
    auto n = parseNumber32(d);
    if (!n) return fail(protocolViolation(n.error().text()));
    return n;
  }
  Result<uint64_t> number63() {
    auto d = digits();
    auto n = parseNumber63(d);
    if (!n) return fail(protocolViolation(n.error().text()));
    return n;
  }
  std::string_view rest() {
    size_t b = pos_;
    while (!atEnd()) ++pos_;
    return s_.substr(b, pos_ - b);
  }
  // Up to (not including) the first c on this line.
  Result<std::string_view> until(char c) {
    size_t b = pos_;
    while (!atEnd() && s_[pos_] != c) ++pos_;
    if (peek() != c) return fail(protocolViolation(std::string("missing '") + c + "'"));
    return s_.substr(b, pos_ - b);
  }

  Result<std::string> quoted() {
    if (auto s = expect('"'); !s) return fail(s.error());
    std::string out;
    while (true) {
      // atEnd() is also true at CR or LF, so a quoted string cannot run on into the next line.
      // Text with line breaks has to come as a literal.
      if (atEnd()) return fail(protocolViolation("unterminated quoted string"));
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (atEnd()) return fail(protocolViolation("unterminated quoted string"));
        // The escaped character is taken here, so an escaped quote is added to the text below and
        // does not end the string.
        c = s_[pos_++];
        if (c != '"' && c != '\\') return fail(protocolViolation("bad escape in quoted string"));
      }
      out += c;
    }
  }

  // "{n}" or "{n+}" or "~{n}", a line break, then n bytes.
  Result<std::string> literal() {
    consume('~');
    if (auto s = expect('{'); !s) return fail(s.error());
    auto n = number63();
    if (!n) return fail(n.error());
    consume('+');
    if (auto s = expect('}'); !s) return fail(s.error());
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '\n') return fail(protocolViolation("literal without line break"));
    ++pos_;
    // pos_ is not past the end here, so the subtraction cannot wrap. A length that passes also
    // fits size_t, which the two casts below rely on.
    if (*n > s_.size() - pos_) return fail(protocolViolation("literal longer than the response"));
    // The bytes are taken by count alone; quotes, parentheses and line breaks among them have no
    // meaning.
    std::string out(s_.substr(pos_, static_cast<size_t>(*n)));
    pos_ += static_cast<size_t>(*n);
    return out;
  }

  // "~" starts a literal only as "~{"; otherwise it begins an atom such as "~/Mail/foo".
  bool startsLiteral() const {
    return peek() == '{' || (peek() == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{');
  }

  // Looks ahead without moving; the caller steps over the three characters. NIL must be a whole
  // atom in any letter case, so "NILS" is not taken for it.
  bool atNil() const {
    if (s_.size() - pos_ < 3) return false;
    if (upper(s_.substr(pos_, 3)) != "NIL") return false;
    return s_.size() - pos_ == 3 || !atomChar(s_[pos_ + 3]);
  }

  // nstring: NIL, a quoted string or a literal. nullopt for NIL.
  Result<std::optional<std::string>> nstring() {
    // A quoted "NIL" starts with a quote character, fails this test and is read as an ordinary
    // three-letter string.
    if (atNil()) {
      pos_ += 3;
      return std::optional<std::string>{};
    }
    if (peek() == '"') {
      auto q = quoted();
      if (!q) return fail(q.error());
      return std::optional<std::string>{std::move(*q)};
    }
    if (startsLiteral()) {
      auto l = literal();
      if (!l) return fail(l.error());
      return std::optional<std::string>{std::move(*l)};
    }
    return fail(protocolViolation("expected a string or NIL"));
  }

  // astring: an atom (brackets allowed), quoted string or literal.
  Result<std::string> astring() {
    // NIL has no special meaning here: a folder named NIL is read as that text.
    if (peek() == '"') return quoted();
    if (startsLiteral()) return literal();
    size_t b = pos_;
    while (!atEnd() && (atomChar(s_[pos_]) || s_[pos_] == ']')) ++pos_;
    if (pos_ == b) return fail(protocolViolation("expected a string"));
    return std::string(s_.substr(b, pos_ - b));
  }

  // Skips one value of any shape: a parenthesised list (nested to a bounded depth), a string,
  // a literal, NIL, a number or an atom with an optional "[...]" and "<...>".
  Status skipValue(int depth = 0) {
    if (depth > kMaxDepth) return fail(protocolViolation("lists nested too deeply"));
    if (consume('(')) {
      // Blanks between values are passed over but not required, so "(("a" "b")NIL)" is skipped as
      // well. Each nested value goes one level deeper.
      while (!consume(')')) {
        if (atEnd()) return fail(protocolViolation("unterminated list"));
        if (consume(' ')) continue;
        if (auto s = skipValue(depth + 1); !s) return s;
      }
      return {};
    }
    if (peek() == '"') {
      auto q = quoted();
      if (!q) return fail(q.error());
      return {};
    }
    if (startsLiteral()) {
      auto l = literal();
      if (!l) return fail(l.error());
      return {};
    }
    size_t b = pos_;
    // '\\', '*' and '%' are not atom characters but are allowed here, so that flags such as
    // "\Seen" or "\*" can be skipped.
    while (!atEnd() && (atomChar(s_[pos_]) || s_[pos_] == '\\' || s_[pos_] == '*' || s_[pos_] == '%')) {
      // A bracketed part may hold blanks and parentheses, as in "BODY[HEADER.FIELDS (FROM
      // TO)]<0>". Jumping to the "]" keeps it one value; the "<0>" is then taken as atom
      // characters.
      if (s_[pos_] == '[') {
        auto inside = until(']');
        if (!inside) return fail(inside.error());
        ++pos_;
        continue;
      }
      ++pos_;
    }
    // Success means at least one character was consumed, so loops that call this method make
    // progress. A stray ")" ends up here.
    if (pos_ == b) return fail(protocolViolation("unexpected character"));
    return {};
  }

  Result<std::vector<std::string>> flagList() {
    if (auto s = expect('('); !s) return fail(s.error());
    std::vector<std::string> out;
    while (true) {
      bool spaced = false;
      while (consume(' ')) spaced = true;  // servers put a blank before ")" too
      if (consume(')')) return out;
      // In "(\Seen\Draft)" the first flag stops at the second backslash, and the missing blank
      // makes the list an error.
      if (!out.empty() && !spaced) return fail(protocolViolation("expected ' '"));
      auto f = flag();
      if (!f) return fail(f.error());
      out.emplace_back(*f);
    }
  }

  // The separator before the next item of a parenthesised item list, or its end. A blank
  // before ")" is tolerated, as servers send "(UID 7 RFC822.SIZE 5799 )". True at the end.
  Result<bool> nextItem(bool first) {
    // Tested before the separator, so an empty list "()" ends at once and the first item needs no
    // blank before it.
    if (consume(')')) return true;
    if (first) return false;
    if (auto s = space(); !s) return fail(s.error());
    return consume(')');
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Starts just after "[" and, on success, leaves the cursor just after "]". For the codes read into
// fields, a missing or malformed argument fails the whole response.
Result<ResponseCode> parseCode(Cursor& c) {
  ResponseCode code;
  code.name = upper(c.word());
  if (code.name.empty()) return fail(protocolViolation("empty response code"));
  const std::string& n = code.name;
  bool args = c.consume(' ');
  if (n == "CAPABILITY") {
    // atom() stops at "]", so the last capability does not swallow the bracket. Without a blank
    // after an entry the list is over.
    while (args && c.peek() != ']') {
      auto a = c.atom();
      if (a.empty()) return fail(protocolViolation("bad capability"));
      code.capabilities.push_back(upper(a));
      if (!c.consume(' ')) break;
    }
  } else if (n == "UIDVALIDITY" || n == "UIDNEXT" || n == "UNSEEN") {
    auto v = c.number32();
    if (!v) return fail(v.error());
    code.number = *v;
  } else if (n == "HIGHESTMODSEQ") {
    auto v = c.number63();
    if (!v) return fail(v.error());
    code.modseq = *v;
  } else if (n == "APPENDUID" || n == "COPYUID") {
    // Both codes start with the UIDVALIDITY. "COPYUID 3 1:2 7:8" then has the source set before
    // the destination set, while "APPENDUID 3 9" goes straight to the destination.
    auto v = c.number32();
    if (!v) return fail(v.error());
    code.uidValidity = *v;
    if (n == "COPYUID") {
      if (auto s = c.space(); !s) return fail(s.error());
      auto src = parseUidSet(c.atom());
      if (!src) return fail(protocolViolation("bad COPYUID: " + src.error().text()));
      code.sourceUids = std::move(*src);
    }
    if (auto s = c.space(); !s) return fail(s.error());
    auto dst = parseUidSet(c.atom());
    if (!dst) return fail(protocolViolation("bad UID set: " + dst.error().text()));
    code.destUids = std::move(*dst);
  }
  // Arguments of every other code are skipped.
  auto restOfCode = c.until(']');
  // Also runs after the codes handled above, so further arguments before the bracket are
  // tolerated, but a code without "]" on its line is an error.
  if (!restOfCode) return fail(restOfCode.error());
  c.consume(']');
  return code;
}

// Reads the optional code and the free text after a condition. The leading blank is optional
// because "* OK" may end there, and because a bare "[COPYUID ...]" puts the cursor directly on the
// bracket.
Status parseStatusTail(Cursor& c, Response& r) {
  c.consume(' ');
  if (c.consume('[')) {
    auto code = parseCode(c);
    if (!code) return fail(code.error());
    r.code = std::move(*code);
    c.consume(' ');
  }
  r.text = std::string(c.rest());
  return {};
}

// Expects upper case. None means that the word is not a condition, which parseUntagged takes as
// the sign to try the data responses.
Condition conditionOf(const std::string& word) {
  if (word == "OK") return Condition::Ok;
  if (word == "NO") return Condition::No;
  if (word == "BAD") return Condition::Bad;
  if (word == "PREAUTH") return Condition::Preauth;
  if (word == "BYE") return Condition::Bye;
  return Condition::None;
}

// A name that is not valid modified UTF-7 is no error: decoded becomes false and the wire text is
// returned, so one odd folder does not lose the response. wire may be null when the caller has no
// use for the raw form.
Result<std::string> mailboxName(Cursor& c, bool& decoded, std::string* wire) {
  auto raw = c.astring();
  if (!raw) return fail(raw.error());
  // Copied before the return below, which may move the text out of raw.
  if (wire) *wire = *raw;
  auto utf8 = decodeMailboxName(*raw);
  decoded = utf8.has_value();
  return decoded ? std::move(*utf8) : std::move(*raw);
}

Result<ListData> parseList(Cursor& c) {
  ListData d;
  auto attrs = c.flagList();
  if (!attrs) return fail(attrs.error());
  d.attributes = std::move(*attrs);
  if (auto s = c.space(); !s) return fail(s.error());
  auto delim = c.nstring();
  if (!delim) return fail(delim.error());
  // The outer Result holds an optional: NIL leaves it empty and the delimiter stays an empty
  // string.
  if (*delim) d.delimiter = **delim;
  if (auto s = c.space(); !s) return fail(s.error());
  auto name = mailboxName(c, d.nameDecoded, &d.wireName);
  if (!name) return fail(name.error());
  d.name = std::move(*name);
  // Extended data (CHILDINFO, OLDNAME ...) is skipped.
  while (c.consume(' '))
    if (auto s = c.skipValue(); !s) return fail(s.error());
  return d;
}

// "(("INBOX." ".")("Mail/" "/" "X-EXT" ("a"))) NIL NIL": the first group is the user's own
// namespaces; extension data inside an entry and the other two groups are skipped.
Result<NamespaceData> parseNamespace(Cursor& c) {
  NamespaceData d;
  // atNil() does not advance, so skipValue() takes the NIL. A user without personal namespaces
  // gets an empty list, not an error.
  if (c.atNil()) {
    if (auto s = c.skipValue(); !s) return fail(s.error());
  } else {
    if (auto s = c.expect('('); !s) return fail(s.error());
    while (!c.consume(')')) {
      // Entries stand back to back without a blank, so the next character is either "(" or the ")"
      // that ends the group.
      if (auto s = c.expect('('); !s) return fail(s.error());
      NamespaceEntry entry;
      bool decoded = true;
      auto prefix = mailboxName(c, decoded, nullptr);
      if (!prefix) return fail(prefix.error());
      entry.prefix = std::move(*prefix);
      if (auto s = c.space(); !s) return fail(s.error());
      auto delim = c.nstring();
      if (!delim) return fail(delim.error());
      if (*delim) entry.delimiter = **delim;
      // Extension data follows the delimiter as blank-separated values, each skipped whole, which
      // brings the cursor to the entry's own ")".
      while (c.consume(' '))
        if (auto s = c.skipValue(); !s) return fail(s.error());
      if (auto s = c.expect(')'); !s) return fail(s.error());
      d.personal.push_back(std::move(entry));
    }
  }
  // Takes the other users' and shared groups, or leaves at once if the server sent neither.
  while (c.consume(' '))
    if (auto s = c.skipValue(); !s) return fail(s.error());
  return d;
}

Result<StatusData> parseStatus(Cursor& c) {
  StatusData d;
  // mailboxName() needs somewhere to put this result; it is not passed on, so the mailbox may hold
  // the wire text.
  bool decoded = true;
  auto name = mailboxName(c, decoded, nullptr);
  if (!name) return fail(name.error());
  d.mailbox = std::move(*name);
  if (auto s = c.space(); !s) return fail(s.error());
  if (auto s = c.expect('('); !s) return fail(s.error());
  for (bool first = true;; first = false) {
    auto end = c.nextItem(first);
    if (!end) return fail(end.error());
    if (*end) break;
    std::string item = upper(c.atom());
    if (item.empty()) return fail(protocolViolation("bad STATUS item"));
    if (auto s = c.space(); !s) return fail(s.error());
    // Handled apart from the slots below because a mod-sequence needs 63 bits and they hold 32.
    if (item == "HIGHESTMODSEQ") {
      auto v = c.number63();
      if (!v) return fail(v.error());
      d.highestModseq = *v;
      continue;
    }
    // Picks the field the number belongs in, so that one read below serves five items. An unknown
    // item gives null and its value is skipped, whatever its shape.
    std::optional<uint32_t>* slot = item == "MESSAGES"      ? &d.messages
                                    : item == "UIDNEXT"     ? &d.uidNext
                                    : item == "UIDVALIDITY" ? &d.uidValidity
                                    : item == "UNSEEN"      ? &d.unseen
                                    : item == "RECENT"      ? &d.recent
                                                            : nullptr;
    if (!slot) {
      if (auto s = c.skipValue(); !s) return fail(s.error());
      continue;
    }
    auto v = c.number32();
    if (!v) return fail(v.error());
    *slot = *v;
  }
  return d;
}

// Starts right after the word SEARCH, so the first item has a leading blank like the rest. "SEARCH
// 2 84 (MODSEQ 917)" gives the numbers 2 and 84 and modseq 917; a bare "SEARCH" gives an empty
// list, meaning no match.
Result<SearchData> parseSearch(Cursor& c) {
  SearchData d;
  while (c.consume(' ')) {
    // A blank at the end of the line is not followed by an item and must not be read as a missing
    // number.
    if (c.atEnd()) break;
    if (c.consume('(')) {
      if (upper(c.word()) != "MODSEQ") return fail(protocolViolation("bad SEARCH modifier"));
      if (auto s = c.space(); !s) return fail(s.error());
      auto v = c.number63();
      if (!v) return fail(v.error());
      d.modseq = *v;
      if (auto s = c.expect(')'); !s) return fail(s.error());
      continue;
    }
    auto n = c.number32();
    if (!n) return fail(n.error());
    d.numbers.push_back(*n);
  }
  return d;
}

// ESEARCH, which servers that speak only IMAP4rev2 send instead of SEARCH. Only ALL and MODSEQ
// are used; the set is listed with a cap, since "1:4294967295" is short on the wire.
constexpr uint64_t kMaxSearchResults = 4000000;

// Fills the same structure as parseSearch, so users need not know which form the server chose.
// "(TAG "A1") UID ALL 4:6 MODSEQ 9" gives 4, 5, 6 and modseq 9. Without ALL the numbers stay
// empty.
Result<SearchData> parseEsearch(Cursor& c) {
  SearchData d;
  while (c.consume(' ')) {
    if (c.atEnd()) break;
    if (c.peek() == '(') {  // the (TAG "...") correlator
      if (auto s = c.skipValue(); !s) return fail(s.error());
      continue;
    }
    std::string name = upper(c.word());
    // UID is a marker without a value. The blank after it belongs to the next item and is left for
    // the loop to consume.
    if (name == "UID") continue;
    if (name.empty()) return fail(protocolViolation("bad ESEARCH item"));
    if (auto s = c.space(); !s) return fail(s.error());
    if (name == "ALL") {
      auto set = parseUidSet(c.atom());
      if (!set) return fail(protocolViolation("bad ESEARCH set: " + set.error().text()));
      auto listed = set->list(kMaxSearchResults);
      if (!listed) return fail(listed.error());
      d.numbers = std::move(*listed);
    } else if (name == "MODSEQ") {
      auto v = c.number63();
      if (!v) return fail(v.error());
      d.modseq = *v;
    } else if (auto s = c.skipValue(); !s) {
      return fail(s.error());
    }
  }
  return d;
}

// Reads "(NAME value NAME value ...)" in whatever order the server chose. A repeated simple item
// overwrites the earlier value, while body sections are appended one by one.
Result<FetchData> parseFetch(Cursor& c, uint32_t seq) {
  FetchData d;
  d.seq = seq;
  if (auto s = c.expect('('); !s) return fail(s.error());
  for (bool first = true;; first = false) {
    auto end = c.nextItem(first);
    if (!end) return fail(end.error());
    if (*end) break;
    // word() stops at "[", so "BODY[TEXT]<0>" gives the item BODY, then section "TEXT" and origin
    // 0 below.
    std::string item = upper(c.word());
    if (item.empty()) return fail(protocolViolation("bad FETCH item"));
    std::optional<std::string> section;
    std::optional<uint32_t> origin;
    if (c.consume('[')) {
      // The section may contain blanks and parentheses, so it is taken up to the bracket and not
      // as an atom.
      auto inside = c.until(']');
      if (!inside) return fail(inside.error());
      section = upper(*inside);
      c.consume(']');
      if (c.consume('<')) {
        auto o = c.number32();
        if (!o) return fail(o.error());
        origin = *o;
        if (auto s = c.expect('>'); !s) return fail(s.error());
      }
    }
    if (auto s = c.space(); !s) return fail(s.error());
    // "BODY[]" has a section that is present but empty, and is content. Plain "BODY" has none; it
    // describes the structure and falls through to skipValue().
    if (section && (item == "BODY" || item == "BINARY")) {
      auto v = c.nstring();
      if (!v) return fail(v.error());
      BodySection b;
      b.section = std::move(*section);
      b.origin = origin;
      // Keeps NIL apart from a section that exists with zero bytes; bytes is empty in both cases.
      b.nil = !v->has_value();
      if (*v) b.bytes = std::move(**v);
      d.sections.push_back(std::move(b));
    } else if (item == "UID") {
      auto v = c.number32();
      if (!v) return fail(v.error());
      d.uid = *v;
    } else if (item == "FLAGS") {
      auto v = c.flagList();
      if (!v) return fail(v.error());
      // "FLAGS ()" sets an empty list, a message without flags. An answer that lacks FLAGS leaves
      // the optional unset, so the two stay distinct.
      d.flags = std::move(*v);
    } else if (item == "MODSEQ") {
      if (auto s = c.expect('('); !s) return fail(s.error());
      if (c.consume('-')) {
        // "(-1)" from servers that keep no mod-sequence for the message: none for it.
        if (c.digits().empty()) return fail(protocolViolation("bad MODSEQ"));
      } else {
        auto v = c.number63();
        if (!v) return fail(v.error());
        // The number stands in its own parentheses, as in "MODSEQ (917)", unlike the sizes and
        // UIDs.
        d.modseq = *v;
      }
      if (auto s = c.expect(')'); !s) return fail(s.error());
    } else if (item == "RFC822.SIZE") {
      auto v = c.number63();
      if (!v) return fail(v.error());
      d.rfc822Size = *v;
    } else if (item == "INTERNALDATE") {
      auto v = c.nstring();
      if (!v) return fail(v.error());
      if (*v) d.internalDate = std::move(**v);
    } else {
      // ENVELOPE, BODYSTRUCTURE, RFC822 and anything unrequested.
      if (auto s = c.skipValue(); !s) return fail(s.error());
    }
  }
  return d;
}

// Continues after the "*". A leading number marks message data such as "12 FETCH (...)"; otherwise
// the first word decides, with conditions tried before data names.
Result<Response> parseUntagged(Cursor& c) {
  Response r;
  r.kind = ResponseKind::Untagged;
  if (auto s = c.space(); !s) return fail(s.error());
  if (c.peek() >= '0' && c.peek() <= '9') {
    auto n = c.number32();
    if (!n) return fail(n.error());
    if (auto s = c.space(); !s) return fail(s.error());
    std::string word = upper(c.word());
    if (word == "FETCH") {
      if (auto s = c.space(); !s) return fail(s.error());
      auto f = parseFetch(c, *n);
      if (!f) return fail(f.error());
      r.data = std::move(*f);
    } else if (word == "EXISTS" || word == "EXPUNGE" || word == "RECENT") {
      // The number is a message count for EXISTS and RECENT but the sequence number of the removed
      // message for EXPUNGE; name tells them apart.
      r.data = MessageCountData{word, *n};
    } else {
      r.data = OtherData{word};
    }
    return r;
  }
  if (c.peek() == '[') {
    // A status response without its condition ("* [COPYUID ...]"): read as the OK it meant.
    r.condition = Condition::Ok;
    if (auto s = parseStatusTail(c, r); !s) return fail(s.error());
    return r;
  }
  std::string word = upper(c.word());
  if (Condition cond = conditionOf(word); cond != Condition::None) {
    r.condition = cond;
    if (auto s = parseStatusTail(c, r); !s) return fail(s.error());
    return r;
  }
  if (word == "CAPABILITY") {
    CapabilityData d;
    while (c.consume(' ')) {
      // A doubled or trailing blank gives an empty atom, which is passed over and not stored as a
      // capability.
      auto a = c.atom();
      if (!a.empty()) d.names.push_back(upper(a));
    }
    r.data = std::move(d);
  } else if (word == "LIST" || word == "LSUB") {
    if (auto s = c.space(); !s) return fail(s.error());
    auto d = parseList(c);
    if (!d) return fail(d.error());
    // LSUB has the same form as LIST and is parsed in full, so a malformed one still fails, but
    // just its name is kept.
    if (word == "LIST") r.data = std::move(*d);
    else r.data = OtherData{word};
  } else if (word == "STATUS") {
    if (auto s = c.space(); !s) return fail(s.error());
    auto d = parseStatus(c);
    if (!d) return fail(d.error());
    r.data = std::move(*d);
  } else if (word == "NAMESPACE") {
    if (auto s = c.space(); !s) return fail(s.error());
    auto d = parseNamespace(c);
    if (!d) return fail(d.error());
    r.data = std::move(*d);
  } else if (word == "SEARCH") {
    // No blank is consumed first, unlike for STATUS or LIST: parseSearch and parseEsearch take the
    // leading blank themselves and accept an answer without items.
    auto d = parseSearch(c);
    if (!d) return fail(d.error());
    r.data = std::move(*d);
  } else if (word == "ESEARCH") {
    auto d = parseEsearch(c);
    if (!d) return fail(d.error());
    r.data = std::move(*d);
  } else if (word == "FLAGS") {
    if (auto s = c.space(); !s) return fail(s.error());
    auto f = c.flagList();
    if (!f) return fail(f.error());
    r.data = FlagsData{std::move(*f)};
  } else if (word.empty()) {
    return fail(protocolViolation("empty untagged response"));
  } else {
    r.data = OtherData{word};
    // Walks over the values so that a malformed one, such as an unterminated list, is reported
    // even though the data is not used.
    while (c.consume(' '))
      if (auto s = c.skipValue(); !s) return fail(s.error());
  }
  return r;
}

}  // namespace

// Returns string literals, which stay valid for the whole run; None gives an empty string, not
// null.
const char* conditionName(Condition c) {
  switch (c) {
    case Condition::Ok: return "OK";
    case Condition::No: return "NO";
    case Condition::Bad: return "BAD";
    case Condition::Preauth: return "PREAUTH";
    case Condition::Bye: return "BYE";
    case Condition::None: break;
  }
  return "";
}

// Chooses by the first character: "+" is a continuation, "*" untagged, "[" a bare code, and
// anything else starts a tag. Most failures below come from the Cursor and are passed up, so the
// caller gets either a complete Response or an error.
Result<Response> parseResponse(std::string_view raw) {
  Cursor c(raw);
  if (c.consume('+')) {
    Response r;
    r.kind = ResponseKind::Continuation;
    // The blank is optional, since some servers send a bare "+"; the text is then empty.
    c.consume(' ');
    r.text = std::string(c.rest());
    return r;
  }
  if (c.consume('*')) return parseUntagged(c);
  if (c.peek() == '[') {
    // A bare "[COPYUID ...]" line, as one server sends after UID MOVE: the untagged OK it
    // should have been.
    Response r;
    r.kind = ResponseKind::Untagged;
    r.condition = Condition::Ok;
    if (auto s = parseStatusTail(c, r); !s) return fail(s.error());
    return r;
  }
  std::string tag(c.word());
  if (tag.empty()) return fail(protocolViolation("response without tag"));
  Response r;
  r.kind = ResponseKind::Tagged;
  r.tag = std::move(tag);
  if (auto s = c.space(); !s) return fail(s.error());
  r.condition = conditionOf(upper(c.word()));
  // conditionOf() also knows PREAUTH and BYE, but those are untagged conditions and cannot
  // complete a command. An unknown word gives None and fails here too.
  if (r.condition != Condition::Ok && r.condition != Condition::No && r.condition != Condition::Bad)
    return fail(protocolViolation("tagged response without OK, NO or BAD"));
  if (auto s = parseStatusTail(c, r); !s) return fail(s.error());
  return r;
}

}  // namespace velmora::imap
