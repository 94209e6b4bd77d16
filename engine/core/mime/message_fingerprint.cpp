#include "core/mime/message_fingerprint.hpp"

#include <glib.h>

#include "core/mime/header_fields.hpp"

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
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(fields.data()), gssize(fields.size()));
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace velmora
