#include "core/store/column_json.hpp"

#include <nlohmann/json.hpp>

#include "core/json/writer.hpp"

namespace velmora::columnjson {

namespace {

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool hex4(std::string_view s, std::size_t at, unsigned& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// A compact reader: no white space between tokens, strings with the usual escapes.
// Any surprise makes it give up, and the caller falls back to the full parser.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      std::size_t run = i;
      while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
      out.append(s.substr(run, i - run));
      if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x20) return false;
      if (s[i] == '"') {
        ++i;
        return true;
      }
      if (++i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(s, i, cp)) return false;
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u' || !hex4(s, i + 2, low) || low < 0xDC00 ||
                low > 0xDFFF)
              return false;  // the full parser decides what a lone surrogate means
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          appendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }
  // Reads into the elements `out` already has before adding any, so a list read row after row
  // into the same vector reuses their buffers; `out` ends with exactly the list's elements.
  template <class Item>
  bool list(std::vector<Item>& out, bool (Reader::*item)(Item&)) {
    if (s == "null") {
      out.clear();
      return true;
    }
    if (!eat('[')) return false;
    std::size_t n = 0;
    if (eat(']')) {
      out.clear();
      return i == s.size();
    }
    for (;;) {
      if (n == out.size()) out.emplace_back();
      if (!(this->*item)(out[n++])) return false;
      if (eat(']')) {
        out.resize(n);
        return i == s.size();
      }
      if (!eat(',')) return false;
    }
  }
  // Both member orders are read: rows written before the order was made one everywhere have
  // "email" first.
  bool address(Address& a) {
    std::string key;  // "name" and "email" fit the small-string buffer: no allocation
    if (!eat('{') || !string(key)) return false;
    bool nameFirst = key == "name";
    if (!nameFirst && key != "email") return false;
    if (!eat(':') || !string(nameFirst ? a.Name : a.Email) || !eat(',') || !string(key)) return false;
    if (key != (nameFirst ? "email" : "name")) return false;
    return eat(':') && string(nameFirst ? a.Email : a.Name) && eat('}');
  }
};

// Tells whether a list is in the writer's own form. No value is decoded: a string qualifies when
// its bytes up to the closing quote are all ones the writer copies unchanged.
struct WrittenForm {
  std::string_view s;
  std::size_t i = 0;

  bool eat(std::string_view text) {
    if (s.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  }
  bool string() {
    if (!eat("\"")) return false;
    i = json::verbatimRunEnd(s, i);
    return eat("\"");
  }
  bool address() { return eat("{\"name\":") && string() && eat(",\"email\":") && string() && eat("}"); }
  bool list(bool (WrittenForm::*item)()) {
    if (!eat("[")) return false;
    if (eat("]")) return i == s.size();
    for (;;) {
      if (!(this->*item)()) return false;
      if (eat("]")) return i == s.size();
      if (!eat(",")) return false;
    }
  }
};

}  // namespace

bool isWrittenTextList(std::string_view text) { return WrittenForm{text}.list(&WrittenForm::string); }

bool isWrittenAddressList(std::string_view text) { return WrittenForm{text}.list(&WrittenForm::address); }

bool readTextList(std::string_view text, std::vector<std::string>& out) {
  Reader r{text};
  if (r.list<std::string>(out, &Reader::string)) return true;
  out.clear();
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_array() || parsed.is_null())) return false;
  if (parsed.is_null()) return true;
  for (const auto& item : parsed) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool readAddressList(std::string_view text, std::vector<Address>& out) {
  Reader r{text};
  if (r.list<Address>(out, &Reader::address)) return true;
  out.clear();
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_array() || parsed.is_null())) return false;
  if (parsed.is_null()) return true;
  for (const auto& item : parsed) {
    Address a;
    if (!fromJSON(item, a)) return false;
    out.push_back(std::move(a));
  }
  return true;
}

}  // namespace velmora::columnjson
