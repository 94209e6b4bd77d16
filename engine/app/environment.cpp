/*
 * Reads settings from the environment as strings and cuts the origin list into pieces.
 */
#include "app/environment.hpp"

#include <cstdlib>

namespace velmora {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool envSwitch(const char* name) { return envValue(name) == "1"; }

std::vector<std::string> splitOrigins(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a,,b" start goes 0, 2, 3, 5: the empty piece at 2 fails comma > start.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (comma > start) out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace velmora
