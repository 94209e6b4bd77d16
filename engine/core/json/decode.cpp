/*
 * Turns JSON text into record members and writes the members back out in declared order. parseOne
 * bounds the first value with the scanner, repairs its bytes, parses it, hands the root to a
 * callback as a Node, and only then looks at what follows. Decoders for records come back to
 * decodeObject, which calls a decoder through each slot, so nested records recurse along the same
 * path. The one piece of shared state is a thread-local flag that decides whether decodeObject
 * skips or refuses undeclared members.
 */
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/scan.hpp"

namespace velmora::json {
namespace {

using J = nlohmann::ordered_json;

// Node carries an untyped pointer, so it must have been built from a J; a pointer to plain
// nlohmann::json would be misread here.
const J& j(const void* v) { return *static_cast<const J*>(v); }

// Folds ASCII letters only: "To" equals "tO", while bytes above 0x7F must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Set only while parseOneSkippingUnknown runs on this thread.
thread_local bool skipUnknownMembers = false;

Error malformed(std::string_view detail) {
  return Error{std::string("json: ") + std::string(detail)}.also(kMalformed).also(kRequestInvalid);
}

}  // namespace

Node::Type Node::type() const {
  switch (j(v_).type()) {
    case J::value_t::boolean: return Type::Bool;
    case J::value_t::number_integer: return Type::Integer;
    case J::value_t::number_unsigned: return Type::Unsigned;
    case J::value_t::number_float: return Type::Float;
    case J::value_t::string: return Type::String;
    case J::value_t::array: return Type::Array;
    case J::value_t::object: return Type::Object;
    default: return Type::Null;
  }
}

const char* Node::typeName() const {
  switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Integer:
    case Type::Unsigned:
    case Type::Float: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

bool Node::boolean() const { return j(v_).get<bool>(); }
std::int64_t Node::integer() const { return j(v_).get<std::int64_t>(); }
std::uint64_t Node::unsignedInteger() const { return j(v_).get<std::uint64_t>(); }
double Node::number() const { return j(v_).get<double>(); }
const std::string& Node::string() const { return j(v_).get_ref<const std::string&>(); }
std::size_t Node::size() const { return j(v_).size(); }
Node Node::element(std::size_t i) const { return Node(&j(v_)[i]); }
// ordered_json keeps its members in a vector, which is what allows reaching one by offset. The
// view points into the parsed value and must not outlive it.
std::string_view Node::memberName(std::size_t i) const {
  return (j(v_).get_ref<const J::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->first;
}
Node Node::memberValue(std::size_t i) const {
  return Node(&(j(v_).get_ref<const J::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second);
}
// The replace handler keeps dump from throwing on a string that is not valid UTF-8.
std::string Node::text() const { return j(v_).dump(-1, ' ', false, J::error_handler_t::replace); }

Error typeMismatch(const Node& n, std::string_view wanted) {
  return malformed(std::string("cannot decode ") + n.typeName() + " as " + std::string(wanted));
}

Status Codec<std::string>::decode(const Node& n, std::string& v) {
  if (n.type() == Node::Type::Null) return {};
  if (n.type() != Node::Type::String) return fail(typeMismatch(n, "string"));
  v = n.string();
  return {};
}

Status Codec<bool>::decode(const Node& n, bool& v) {
  if (n.type() == Node::Type::Null) return {};
  if (n.type() != Node::Type::Bool) return fail(typeMismatch(n, "bool"));
  v = n.boolean();
  return {};
}

Status Codec<double>::decode(const Node& n, double& v) {
  auto t = n.type();
  if (t == Node::Type::Null) return {};
  if (t != Node::Type::Integer && t != Node::Type::Unsigned && t != Node::Type::Float)
    return fail(typeMismatch(n, "number"));
  double d = n.number();
  if (!std::isfinite(d)) return fail(malformed("number out of range"));
  v = d;
  return {};
}

// Exactly one output is written on success, and isNegative says which. For an 8-bit signed target
// lo is -128 and hi is 127: -5 comes back in asSigned, 200 is refused by hi. For unsigned targets
// lo is 0, so every negative number fails.
Status decodeIntegerInRange(const Node& n, std::int64_t lo, std::uint64_t hi, std::int64_t& asSigned,
                            std::uint64_t& asUnsigned, bool& isNegative) {
  auto t = n.type();
  if (t == Node::Type::Unsigned) {
    std::uint64_t u = n.unsignedInteger();
    if (u > hi) return fail(malformed("number out of range"));
    asUnsigned = u;
    isNegative = false;
    return {};
  }
  if (t == Node::Type::Integer) {
    std::int64_t s = n.integer();
    // The parser gives "-0" as a signed zero, so this type does not prove that the number is
    // negative.
    if (s >= 0) {
      if (static_cast<std::uint64_t>(s) > hi) return fail(malformed("number out of range"));
      asUnsigned = static_cast<std::uint64_t>(s);
      isNegative = false;
      return {};
    }
    if (s < lo) return fail(malformed("number out of range"));
    asSigned = s;
    isNegative = true;
    return {};
  }
  // Floats end here too, so 1.0 and 1e3 are refused even though their values are whole.
  return fail(typeMismatch(n, "integer"));
}

// Members absent from the text keep their old values, and those decoded before a failure stay
// written.
Status Fields::decodeObject(const Node& n) const {
  if (n.type() == Node::Type::Null) return {};
  if (n.type() != Node::Type::Object) return fail(typeMismatch(n, "object"));
  for (std::size_t i = 0; i < n.size(); ++i) {
    std::string_view name = n.memberName(i);
    const Slot* slot = nullptr;
    // The exact pass runs over all slots before the folded one, so a record declaring both "id"
    // and "ID" gets each into its own slot.
    for (const auto& s : slots())
      if (s.name == name) {
        slot = &s;
        break;
      }
    if (!slot)
      for (const auto& s : slots())
        if (equalFold(s.name, name)) {
          slot = &s;
          break;
        }
    if (!slot && skipUnknownMembers) continue;
    if (!slot) return fail(malformed("unknown member " + quote(name)));
    auto st = slot->decode(n.memberValue(i), slot->member);
    // Each level adds its own context on the way out, so an error deep inside names the whole path
    // of members.
    if (!st) return fail(st.error().context("member " + quote(slot->name)));
  }
  return {};
}

void Fields::encodeObject(Writer& w) const {
  w.beginObject();
  for (const auto& s : slots()) {
    if ((s.flags & omitEmpty) && s.empty(s.member)) continue;
    w.key(s.name);
    s.encode(w, s.member);
  }
  w.endObject();
}

// The context may already be filled when this fails: for {"to":"a"} x, the callback stores the
// record before the trailing x is found. Nodes passed to the callback point into a local value and
// are dead once this returns.
Status parseOne(std::string_view text, Status (*use)(const Node&, void*), void* context) {
  auto first = detail::scanFirstValue(text);
  if (first.begin == text.size()) return fail(malformed("no value"));
  // This has to come before the parse and the recursive decoding, whose work grows with nesting.
  if (first.depth > detail::kMaxDepth) return fail(malformed("value nested too deeply"));
  // Bytes that are not UTF-8 are read as U+FFFD rather than refusing the whole body.
  std::string valueText = detail::replaceLoneSurrogates(
      detail::replaceInvalidUtf8(text.substr(first.begin, first.end - first.begin)));
  J value = J::parse(valueText.begin(), valueText.end(), nullptr, false);
  if (value.is_discarded()) return fail(malformed("syntax error"));
  auto st = use(Node(&value), context);
  if (!st) return fail(st.error().also(kMalformed).also(kRequestInvalid));
  for (std::size_t i = first.end; i < text.size(); ++i)
    if (!detail::isJsonSpace(text[i]))
      return fail(Error{"json: more than one value"}.also(kTrailingData).also(kRequestInvalid));
  return {};
}

Status parseOneSkippingUnknown(std::string_view text, Status (*use)(const Node&, void*), void* context) {
  struct Skipping {
    // Initialized before the constructor body sets the flag, so a nested call restores its
    // caller's setting, also when an exception unwinds.
    bool before = skipUnknownMembers;
    Skipping() { skipUnknownMembers = true; }
    ~Skipping() { skipUnknownMembers = before; }
  } skipping;
  return parseOne(text, use, context);
}

}  // namespace velmora::json
