/*
 * Turns JSON into records and back through the slots that a record's describe() registers in a
 * Fields object. Decoding checks the shape of the object, then hands the values it finds to their
 * slots' codecs, which write straight into the record and answer an error text, empty on success;
 * encoding walks the same slots in the same order. Nested records and lists re-enter decodeObject
 * through their codecs, so an error gathers one name or index per level on its way out.
 */
#include "notch/record_fields.hpp"

#include <limits>

namespace velmora::desktop::notch {

namespace {

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "floating point number";
    default:
      // The unsigned test has to come first: a value above the int64_t range would turn negative
      // in the signed read.
      return v.is_number_unsigned() || v.get<std::int64_t>() >= 0 ? "integer" : "negative integer";
  }
}

}  // namespace

std::string invalidType(const Json& v, const char* expected) {
  return "invalid type: " + typeName(v) + ", expected " + expected;
}

std::string Codec<std::string>::decode(const Json& v, std::string& out) {
  if (!v.is_string()) return invalidType(v, "a string");
  out = v.get<std::string>();
  return {};
}

std::string Codec<bool>::decode(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalidType(v, "a boolean");
  out = v.get<bool>();
  return {};
}

std::string Codec<std::uint32_t>::decode(const Json& v, std::uint32_t& out) {
  // Parsed non-negative numbers are stored unsigned, but a value built in code from a signed int
  // is not, so both forms pass.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return "invalid value: integer " + std::to_string(n) + ", expected u32";
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  if (v.is_number_integer())
    return "invalid value: integer " + std::to_string(v.get<std::int64_t>()) + ", expected u32";
  return invalidType(v, "u32");
}

std::string Codec<double>::decode(const Json& v, double& out) {
  // Integers pass too: 3 is read as 3.0.
  if (!v.is_number()) return invalidType(v, "f64");
  out = v.get<double>();
  return {};
}

std::string Fields::decodeObject(const Json& v) const {
  if (!v.is_object()) return invalidType(v, "a map");
  // Runs before any member is written, so an undeclared key is reported ahead of a missing or
  // mistyped one.
  if (closed_) {
    for (auto& [key, _] : v.items()) {
      bool declared = false;
      for (const auto& slot : slots_) declared = declared || key == slot.name;
      if (declared) continue;
      std::string expected;
      for (const auto& slot : slots_) expected += (expected.empty() ? "`" : ", `") + std::string(slot.name) + "`";
      return "unknown field `" + key + "`, expected one of " + expected;
    }
  }
  for (const auto& slot : slots_) {
    // The names are literals, so the view's data ends in a NUL.
    auto it = v.find(slot.name.data());
    if (it == v.end()) {
      // An optional member of a fresh record is absent already; a defaulted one keeps its default.
      if (slot.absent || (slot.flags & defaultWhenMissing)) continue;
      return "missing field `" + std::string(slot.name) + "`";
    }
    // Stops at the first fault, leaving the members before it already written; decode<T> drops its
    // record in that case.
    if (auto e = slot.decode(*it, slot.member); !e.empty()) return std::string(slot.name) + ": " + e;
  }
  return {};
}

Json Fields::encodeObject() const {
  Json out = Json::object();
  for (const auto& slot : slots_) {
    // Only optional members have an `absent` test, so omitWhenAbsent has no effect on other types.
    if ((slot.flags & omitWhenAbsent) && slot.absent && slot.absent(slot.member)) continue;
    out[std::string(slot.name)] = slot.encode(slot.member);
  }
  return out;
}

Outcome<Json> parseStrict(std::string_view text) {
  // One set of seen keys per open object.
  std::vector<std::vector<std::string>> seen;
  std::string duplicate;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        auto& keys = seen.back();
        for (auto& k : keys)
          if (k == key && duplicate.empty()) duplicate = key;
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json v = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  // A parse failure comes back as a discarded value, since exceptions are off.
  if (v.is_discarded()) return refuse("malformed JSON");
  if (!duplicate.empty()) return refuse("duplicate field `" + duplicate + "`");
  return v;
}

}  // namespace velmora::desktop::notch
