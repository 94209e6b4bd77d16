#include "core/mime/message_fingerprint.hpp"

#include "core/mime/header_fields.hpp"
#include "core/mime/short_digest.hpp"

namespace velmora {
namespace {

std::string squeezeBlanks(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string messageFingerprint(std::string_view headerBlock) {
  std::string fields;
  bool any = false;
  for (const char* name : {"Date", "Subject", "From"}) {
    auto value = headerBlockField(headerBlock, name);
    any = any || value.has_value();
    // A missing field and an empty one differ.
    fields += value ? "+" + squeezeBlanks(*value) : "-";
    fields.push_back('\n');
  }
  if (!any) return "";
  return sha256HexPrefix(fields, 8);
}

}  // namespace velmora
