#pragma once
// Records that travel as JSON declare their members once:
//
//   struct MoveRequest {
//     std::string to;
//     std::optional<bool> unread;
//     void describe(json::Fields& f) { f("to", to)("unread", unread, json::omitEmpty); }
//   };
//
// (or a free `void describe(json::Fields&, MoveRequest&)` found by argument lookup).
// The same declaration serves the strict decoder and the ordered encoder.
//
// Decoding rules: a member name matches a declared name exactly or else regardless of case; a
// member that is not declared is an error; a value of the wrong type is an error; JSON null
// leaves the destination as it was (an optional becomes empty); exactly one JSON value per text,
// white space after it allowed.
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/writer.hpp"

namespace velmora::json {

// Why a text did not decode. Both are also "invalid request".
inline const Sentinel kMalformed{"malformed JSON value"};     // the first value is bad or does not fit
inline const Sentinel kTrailingData{"more than one JSON value"};  // something follows the first value

// One parsed JSON value, read-only. It lives only during a decode call.
class Node {
 public:
  enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Type type() const;
  const char* typeName() const;  // "null", "bool", "number", "string", "array", "object"
  bool boolean() const;
  std::int64_t integer() const;          // Type::Integer
  std::uint64_t unsignedInteger() const;  // Type::Unsigned (non-negative integers)
  double number() const;                  // any number type
  const std::string& string() const;
  std::size_t size() const;  // elements of an array, members of an object
  Node element(std::size_t i) const;
  std::string_view memberName(std::size_t i) const;  // in document order
  Node memberValue(std::size_t i) const;
  std::string text() const;  // compact JSON text of this value

  explicit Node(const void* value) : v_(value) {}

 private:
  const void* v_;
};

enum Flags : unsigned { none = 0, omitEmpty = 1 };

class Fields;

template <class T>
concept MemberDescribed = requires(T& t, Fields& f) { t.describe(f); };
template <class T>
concept FreeDescribed = requires(T& t, Fields& f) { describe(f, t); };
template <class T>
concept Record = MemberDescribed<T> || FreeDescribed<T>;

class Fields {
 public:
  struct Slot {
    std::string_view name;  // always a string literal, see operator()
    void* member = nullptr;
    Status (*decode)(const Node&, void*) = nullptr;
    void (*encode)(Writer&, const void*) = nullptr;
    bool (*empty)(const void*) = nullptr;
    unsigned flags = none;
  };

  // A record's slots are built afresh for every value encoded or decoded, so describing one
  // allocates nothing for the usual record: names are literals, held by view, and the first
  // slots live inside the Fields itself.
  template <class T, std::size_t N>
  Fields& operator()(const char (&name)[N], T& member, unsigned flags = none) {
    add(Slot{std::string_view(name, N - 1), &member,
             [](const Node& n, void* p) { return Codec<T>::decode(n, *static_cast<T*>(p)); },
             [](Writer& w, const void* p) { Codec<T>::encode(w, *static_cast<const T*>(p)); },
             [](const void* p) { return Codec<T>::empty(*static_cast<const T*>(p)); }, flags});
    return *this;
  }

  std::span<const Slot> slots() const {
    if (more_.empty()) return {inline_.data(), count_};
    return more_;
  }

  // The record behind these slots, decoded from an object node (or left alone for null).
  Status decodeObject(const Node& n) const;
  void encodeObject(Writer& w) const;

 private:
  void add(Slot slot) {
    if (more_.empty() && count_ < inline_.size()) {
      inline_[count_++] = slot;
      return;
    }
    if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
    more_.push_back(slot);
  }

  std::array<Slot, 12> inline_{};
  std::size_t count_ = 0;
  std::vector<Slot> more_;  // every slot, once a record has more than fit inline
};

template <Record T>
void describeRecord(Fields& f, T& t) {
  if constexpr (MemberDescribed<T>)
    t.describe(f);
  else
    describe(f, t);
}

Error typeMismatch(const Node& n, std::string_view wanted);

// ---- codecs ----

template <>
struct Codec<std::string> {
  static Status decode(const Node& n, std::string& v);
  static void encode(Writer& w, const std::string& v) { w.string(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Status decode(const Node& n, bool& v);
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static bool empty(bool v) { return !v; }
};

template <>
struct Codec<double> {
  static Status decode(const Node& n, double& v);
  static void encode(Writer& w, double v) { w.number(v); }
  static bool empty(double v) { return v == 0; }
};

template <>
struct Codec<float> {
  static Status decode(const Node& n, float& v) {
    double d = 0;
    auto s = Codec<double>::decode(n, d);
    if (s && n.type() != Node::Type::Null) v = static_cast<float>(d);
    return s;
  }
  static void encode(Writer& w, float v) { w.number(v); }
  static bool empty(float v) { return v == 0; }
};

// Both signed and unsigned integers share one checked path.
Status decodeIntegerInRange(const Node& n, std::int64_t lo, std::uint64_t hi, std::int64_t& asSigned,
                            std::uint64_t& asUnsigned, bool& isNegative);

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static Status decode(const Node& n, T& v) {
    if (n.type() == Node::Type::Null) return {};
    std::int64_t s = 0;
    std::uint64_t u = 0;
    bool negative = false;
    auto st = decodeIntegerInRange(n, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                   static_cast<std::uint64_t>(std::numeric_limits<T>::max()), s, u, negative);
    if (!st) return st;
    v = negative ? static_cast<T>(s) : static_cast<T>(u);
    return {};
  }
  static void encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.integer(v);
    else
      w.unsignedInteger(v);
  }
  static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<Raw> {
  static Status decode(const Node& n, Raw& v) {
    v.text = n.text();
    return {};
  }
  static void encode(Writer& w, const Raw& v) {
    if (v.text.empty())
      w.null();
    else
      w.raw(v.text);
  }
  static bool empty(const Raw& v) { return v.text.empty() || v.text == "null"; }
};

template <>
struct Codec<Encoded> {
  static Status decode(const Node& n, Encoded& v) {
    Writer w;
    w.raw(n.text());
    v = std::move(w).done();
    return {};
  }
  static void encode(Writer& w, const Encoded& v) {
    if (v.text.empty())
      w.null();
    else
      w.encoded(v);
  }
  static bool empty(const Encoded& v) { return v.text.empty() || v.text == "null"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status decode(const Node& n, std::optional<T>& v) {
    if (n.type() == Node::Type::Null) {
      v.reset();
      return {};
    }
    T inner{};
    auto s = Codec<T>::decode(n, inner);
    if (!s) return s;
    v = std::move(inner);
    return {};
  }
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::encode(w, *v);
    else
      w.null();
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status decode(const Node& n, std::vector<T>& v) {
    if (n.type() == Node::Type::Null) {
      v.clear();
      return {};
    }
    if (n.type() != Node::Type::Array) return fail(typeMismatch(n, "array"));
    std::vector<T> out(n.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto s = Codec<T>::decode(n.element(i), out[i]);
      if (!s) return s;
    }
    v = std::move(out);
    return {};
  }
  static void encode(Writer& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& e : v) Codec<T>::encode(w, e);
    w.endArray();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status decode(const Node& n, std::map<std::string, T>& v) {
    if (n.type() == Node::Type::Null) {
      v.clear();
      return {};
    }
    if (n.type() != Node::Type::Object) return fail(typeMismatch(n, "object"));
    for (std::size_t i = 0; i < n.size(); ++i) {
      T inner{};
      auto s = Codec<T>::decode(n.memberValue(i), inner);
      if (!s) return s;
      v[std::string(n.memberName(i))] = std::move(inner);
    }
    return {};
  }
  static void encode(Writer& w, const std::map<std::string, T>& v) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::encode(w, e);
    }
    w.endObject();
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <Record T>
struct Codec<T> {
  static Status decode(const Node& n, T& v) {
    Fields f;
    describeRecord(f, v);
    return f.decodeObject(n);
  }
  static void encode(Writer& w, const T& v) {
    Fields f;
    describeRecord(f, const_cast<T&>(v));  // encoding only reads through the slots
    f.encodeObject(w);
  }
  static bool empty(const T&) { return false; }
};

// ---- whole texts ----

// Parses exactly one JSON value from `text` and hands it to `use`. Errors are "invalid request"
// and also kMalformed (bad first value, or `use` refused it) or kTrailingData.
Status parseOne(std::string_view text, Status (*use)(const Node&, void*), void* context);

template <class T>
Status decode(std::string_view text, T& out) {
  return parseOne(
      text, [](const Node& n, void* p) { return Codec<T>::decode(n, *static_cast<T*>(p)); }, &out);
}

// Replies of outside services add members as they please: this reads `text` like `parseOne`, but
// members that a record does not declare are passed over, at every depth, instead of refused.
Status parseOneSkippingUnknown(std::string_view text, Status (*use)(const Node&, void*), void* context);

template <class T>
Status decodeSkippingUnknown(std::string_view text, T& out) {
  return parseOneSkippingUnknown(
      text, [](const Node& n, void* p) { return Codec<T>::decode(n, *static_cast<T*>(p)); }, &out);
}

template <class T>
Encoded encode(const T& v) {
  Writer w;
  w.value(v);
  return std::move(w).done();
}

}  // namespace velmora::json
