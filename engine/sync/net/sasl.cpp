// XOAUTH2 and the base64 framing that both protocols put around SASL messages.
#include "sync/net/sasl.hpp"

#include <openssl/evp.h>

namespace velmora::net {

Result<SaslStart> xoauth2::Start() {
  // Control bytes would let a user name or token forge fields of the exchange or a new command.
  for (std::string_view part : {std::string_view(username_), std::string_view(token_)})
    if (part.find_first_of(std::string_view("\0\x01\r\n", 4)) != std::string_view::npos)
      return fail("invalid XOAUTH2 credentials");
  // The literals stay split after \x01 because a hex escape swallows the hex digits that follow
  // it, and the "a" of "auth" is one. User "ann" with token "t1" gives "user=ann", 0x01,
  // "auth=Bearer t1", then 0x01 twice.
  std::string response = "user=" + username_ + "\x01" + "auth=Bearer " + token_ + "\x01\x01";
  return SaslStart{"XOAUTH2", std::move(response)};
}

Result<std::string> xoauth2::Next(std::string_view) { return std::string(); }

std::string base64Encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes need 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator and
  // is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto bad = [] { return fail("invalid base64 text"); };
  if (text.size() % 4 != 0) return bad();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding may only be the last character or the last two: "QQ==" passes, while "Q===" fails at
    // index 1 and "QQ=A" at index 2.
    bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alnum && !pad) return bad();
  }
  if (text.empty()) return std::string();
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return bad();
  // EVP_DecodeBlock counts padding as decoded zero bytes, so "QQ==" gives n = 3 and dropping 2
  // leaves the single byte "A".
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with("=")) padding = 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace velmora::net
