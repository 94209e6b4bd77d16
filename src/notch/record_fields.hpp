#pragma once
// Records that travel between the windows and this program declare their members once:
//
//   struct ContextChoices {
//     bool searchMail = false;
//     bool includeSelectedEmail = false;
//     std::optional<std::string> selectedThreadId;
//     void describe(Fields& f) {
//       f.closed()("searchMail", searchMail)("includeSelectedEmail", includeSelectedEmail, defaultWhenMissing)(
//           "selectedThreadId", selectedThreadId);
//     }
//   };
//
// The same declaration serves the strict decoder and the ordered encoder, as the engine's records
// do; the rules are the pages' own, which differ from the engine's.
//
// Decoding: a missing key fails, except for an optional member (missing and null both mean absent)
// and a `defaultWhenMissing` member (a missing key keeps the default; null is a wrong type like any
// other). A value of the wrong type fails, and the error leads from the outer key to the fault
// ("items: [0]: detail: invalid type: ..."). A `closed()` record refuses keys it does not declare;
// an open one ignores them. Counts are integers from 0 to 4294967295.
// Encoding: every key in the declared order, an absent optional as null, except members declared
// `omitWhenAbsent`, which are left out when absent.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error_text.hpp"

namespace velmora::desktop::notch {

using Json = nlohmann::ordered_json;

enum Flags : unsigned { none = 0, defaultWhenMissing = 1, omitWhenAbsent = 2 };

// Parses JSON text, refusing a key given twice in any object (the parser alone would keep one).
Outcome<Json> parseStrict(std::string_view text);

class Fields;

template <class T>
concept Record = requires(T& t, Fields& f) { t.describe(f); };

// How one kind of value is read and written. `decode` answers an error text, empty on success.
template <class T>
struct Codec;

class Fields {
 public:
  struct Slot {
    std::string_view name;  // always a string literal, see operator()
    void* member = nullptr;
    std::string (*decode)(const Json&, void*) = nullptr;
    Json (*encode)(const void*) = nullptr;
    bool (*absent)(const void*) = nullptr;  // set only for optional members
    unsigned flags = none;
  };

  template <class T, std::size_t N>
  Fields& operator()(const char (&name)[N], T& member, unsigned flags = none) {
    Slot slot{std::string_view(name, N - 1), &member,
              [](const Json& v, void* p) { return Codec<T>::decode(v, *static_cast<T*>(p)); },
              [](const void* p) { return Codec<T>::encode(*static_cast<const T*>(p)); }, nullptr, flags};
    if constexpr (Codec<T>::optional) slot.absent = [](const void* p) { return !static_cast<const T*>(p)->has_value(); };
    slots_.push_back(slot);
    return *this;
  }

  // Keys the record does not declare are refused rather than passed over.
  Fields& closed() {
    closed_ = true;
    return *this;
  }

  // The record behind these slots, read from `v`; an error text, empty on success.
  std::string decodeObject(const Json& v) const;
  Json encodeObject() const;

 private:
  std::vector<Slot> slots_;
  bool closed_ = false;
};

std::string invalidType(const Json& v, const char* expected);

template <>
struct Codec<std::string> {
  static constexpr bool optional = false;
  static std::string decode(const Json& v, std::string& out);
  static Json encode(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static constexpr bool optional = false;
  static std::string decode(const Json& v, bool& out);
  static Json encode(bool v) { return v; }
};

template <>
struct Codec<std::uint32_t> {
  static constexpr bool optional = false;
  static std::string decode(const Json& v, std::uint32_t& out);
  static Json encode(std::uint32_t v) { return v; }
};

template <>
struct Codec<double> {
  static constexpr bool optional = false;
  static std::string decode(const Json& v, double& out);
  static Json encode(double v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool optional = true;
  static std::string decode(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto e = Codec<T>::decode(v, value); !e.empty()) return e;
    out = std::move(value);
    return {};
  }
  static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool optional = false;
  static std::string decode(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return invalidType(v, "a sequence");
    std::vector<T> elements(v.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (auto e = Codec<T>::decode(v[i], elements[i]); !e.empty()) return "[" + std::to_string(i) + "]: " + e;
    out = std::move(elements);
    return {};
  }
  static Json encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& element : v) out.push_back(Codec<T>::encode(element));
    return out;
  }
};

template <Record T>
struct Codec<T> {
  static constexpr bool optional = false;
  static std::string decode(const Json& v, T& out) {
    Fields f;
    out.describe(f);
    return f.decodeObject(v);
  }
  static Json encode(const T& v) {
    Fields f;
    const_cast<T&>(v).describe(f);  // encoding only reads through the slots
    return f.encodeObject();
  }
};

template <Record T>
Outcome<T> decode(const Json& v) {
  T record{};
  if (auto e = Codec<T>::decode(v, record); !e.empty()) return refuse(std::move(e));
  return record;
}

template <Record T>
Json encode(const T& record) {
  return Codec<T>::encode(record);
}

}  // namespace velmora::desktop::notch
