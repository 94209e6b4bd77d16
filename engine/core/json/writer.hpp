#pragma once
// Compact JSON text, members in the order the code writes them. Strings are written so that the
// text is safe to embed anywhere: "<", ">", "&", U+2028 and U+2029 are escaped, and bytes that are
// not valid UTF-8 become U+FFFD. Nothing here throws.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::json {

// JSON text produced by our own encoder: trusted, appended as it is.
struct Encoded {
  std::string text;
};

// A JSON value kept as text, as it arrived from outside (a record member of "any" shape).
// Written back through the encoder so that it is compacted and escaped like everything else.
struct Raw {
  std::string text;
};

// `s` as a JSON string literal, quotes included.
std::string quote(std::string_view s);

// Where the run of bytes from `i` that a string is written with unchanged ends: at the end of
// `s`, or at the first byte the writer escapes or replaces (quote, backslash, control
// characters, "<", ">", "&", U+2028, U+2029, bytes that are not valid UTF-8). Lets a reader of
// stored JSON tell whether the text already is exactly what the writer would give.
std::size_t verbatimRunEnd(std::string_view s, std::size_t i);

template <class T>
struct Codec;  // defined in record.hpp for every supported member type

class Writer {
 public:
  Writer() = default;
  // Writes into `buffer`'s memory (its text is dropped), for callers that keep buffers for reuse.
  explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& unsignedInteger(std::uint64_t n);
  Writer& number(double d);  // NaN and infinities are written as null
  Writer& null();
  // Outside JSON text: re-encoded so it is compact and escaped; text that is not JSON becomes null.
  Writer& raw(std::string_view jsonText);
  // Our own encoder's output: appended unchanged.
  Writer& encoded(const Encoded& e);
  Writer& encoded(std::string_view text);

  // Any value that has a Codec (strings, numbers, optionals, vectors, maps, records...).
  template <class T>
  Writer& value(const T& v) {
    Codec<T>::encode(*this, v);
    return *this;
  }
  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // Room for `bytes` of text up front, for callers that know roughly how much they will write.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  // Drops the text written so far and keeps writing into the same memory, for an answer sent in
  // pieces: the open containers stay open.
  void clearText() { out_.clear(); }
  Encoded done() && { return Encoded{std::move(out_)}; }

 private:
  void beforeValue();
  std::string out_;
  std::vector<unsigned char> first_;  // per open container: no element written yet (bytes, not bits: read per value)
  bool afterKey_ = false;
};

}  // namespace velmora::json
