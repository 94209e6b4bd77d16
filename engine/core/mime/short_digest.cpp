/*
 * Hashes a byte string with GLib's SHA-256 in one go and spells the leading digest bytes as
 * lower-case hex, high nibble first.
 */
#include "core/mime/short_digest.hpp"

#include <glib.h>

#include <algorithm>

namespace velmora {

std::string sha256HexPrefix(std::string_view bytes, std::size_t digestBytes) {
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), gssize(bytes.size()));
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Bounded by the 32 bytes GLib wrote as well as by the request: asking for 40 bytes still gives
  // 64 digits.
  for (std::size_t i = 0; i < std::min<std::size_t>(digestBytes, length); ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace velmora
