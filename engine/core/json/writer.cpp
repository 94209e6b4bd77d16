#include "core/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/json/scan.hpp"

namespace velmora::json {
namespace {

const char kHex[] = "0123456789abcdef";

// Bytes copied through as they are: printable ASCII other than the quote, the backslash and
// the three characters escaped so the text can sit inside HTML.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

void escapeUnit(std::string& out, unsigned unit) {
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
  out.append(text, sizeof text);
}

// Where the run of plain bytes that starts at `i` ends. Long lists are mostly plain text, so it
// is looked for sixteen bytes at a time where the processor allows.
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
  const std::size_t size = s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                less = _mm_set1_epi8('<'), greater = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= size) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed compare: control characters and every byte from 0x80 up are below the space.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, less)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, amp))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < size && kPlainBytes[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// `s` quoted, then `suffix` unless it is 0 (the colon after a key, written in the same step).
void appendQuoted(std::string& out, std::string_view s, char suffix = 0) {
  const std::size_t size = s.size();
  std::size_t i = plainRunEnd(s, 0);
  if (i == size) {
    // Plain all through, as most text is: written in one step.
    const std::size_t at = out.size();
    const std::size_t total = at + size + 2 + (suffix ? 1 : 0);
    // The length is returned as computed here: this library may hand the operation a larger size
    // than asked for when it had to grow the buffer.
    out.resize_and_overwrite(total, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, s.data(), size);
      p[at + 1 + size] = '"';
      if (suffix) p[at + 2 + size] = suffix;
      return total;
    });
    return;
  }
  out += '"';
  out.append(s.data(), i);
  while (i < size) {
    // Most text needs no escaping: copy each plain run in one go.
    std::size_t run = i;
    i = plainRunEnd(s, i);
    if (i > run) out.append(s.data() + run, i - run);
    if (i >= size) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: escapeUnit(out, c);  // "<", ">", "&" and the other control characters
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t n = detail::utf8Length(s, i, cp);
    if (n == 0) {
      escapeUnit(out, 0xFFFD);  // one replacement per invalid byte
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      escapeUnit(out, cp);  // line separators end script lines in some JavaScript engines
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
  if (suffix) out += suffix;
}

void writeNode(Writer& w, const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
    case T::binary: w.null(); break;
    case T::boolean: w.boolean(j.get<bool>()); break;
    case T::number_integer: w.integer(j.get<std::int64_t>()); break;
    case T::number_unsigned: w.unsignedInteger(j.get<std::uint64_t>()); break;
    case T::number_float: w.number(j.get<double>()); break;
    case T::string: w.string(j.get_ref<const std::string&>()); break;
    case T::array:
      w.beginArray();
      for (const auto& e : j) writeNode(w, e);
      w.endArray();
      break;
    case T::object:
      w.beginObject();
      for (const auto& [k, v] : j.items()) {
        w.key(k);
        writeNode(w, v);
      }
      w.endObject();
      break;
  }
}

}  // namespace

std::size_t verbatimRunEnd(std::string_view s, std::size_t i) {
  for (;;) {
    i = plainRunEnd(s, i);
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x80) return i;
    unsigned cp = 0;
    std::size_t n = detail::utf8Length(s, i, cp);
    if (n == 0 || cp == 0x2028 || cp == 0x2029) return i;
    i += n;
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name, ':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  beforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t n) {
  beforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double d) {
  if (!std::isfinite(d)) return null();
  // A negative zero would be written "-0", which reads back as the integer 0: write it as 0 so
  // every value reads back as itself.
  if (d == 0) d = 0;
  beforeValue();
  char buf[64];
  double a = std::fabs(d);
  // Plain notation for ordinary magnitudes, exponent form only for very large or small ones,
  // always the shortest text that reads back as the same number.
  auto format = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, d, format);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view jsonText) {
  if (detail::scanFirstValue(jsonText).depth > detail::kMaxDepth) return null();
  std::string clean = detail::replaceLoneSurrogates(detail::replaceInvalidUtf8(jsonText));
  jsonText = clean;
  auto j = nlohmann::ordered_json::parse(jsonText.begin(), jsonText.end(), nullptr, false);
  if (j.is_discarded()) return null();
  writeNode(*this, j);
  return *this;
}

Writer& Writer::encoded(const Encoded& e) { return encoded(std::string_view(e.text)); }

Writer& Writer::encoded(std::string_view text) {
  beforeValue();
  out_ += text;
  return *this;
}

}  // namespace velmora::json
