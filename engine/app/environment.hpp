#pragma once
// The engine's environment: switches are on only for exactly "1"; empty and unset are the same.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

std::string envValue(const char* name);

// On only when the value is exactly "1" ("true", " 1" and "yes" are off).
bool envSwitch(const char* name);

// Splits at every comma and drops empty pieces; pieces are kept as written (no trimming), so an
// entry with a stray blank simply never matches a browser's Origin.
std::vector<std::string> splitOrigins(std::string_view value);

}  // namespace velmora
