#pragma once
// Reading the committed .eml fixtures.
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::mimetest {

inline std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(MIME_FIXTURE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace velmora::mimetest

#include <ostream>

#include "core/mime/address_attachment_records.hpp"

namespace velmora {
// Readable failure messages for address comparisons.
inline void PrintTo(const Address& a, std::ostream* os) { *os << "{\"" << a.Name << "\", \"" << a.Email << "\"}"; }
}  // namespace velmora
