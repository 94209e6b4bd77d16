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
