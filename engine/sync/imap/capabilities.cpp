/*
 * Keeps the server's capability names in upper case and answers questions about them. Each replace
 * drops the former list entirely, and lookups raise the asked name to upper case first, so "idle"
 * finds "IDLE". Until a list has been stored, every question gets false.
 */
#include "sync/imap/capabilities.hpp"

#include <cctype>

namespace velmora::imap {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void Capabilities::replace(const std::vector<std::string>& names) {
  names_.clear();
  for (const auto& n : names) names_.insert(upper(n));
}

bool Capabilities::has(std::string_view name) const {
  std::string n = upper(name);
  if (names_.count(n)) return true;
  if ((n == "IDLE" || n == "MOVE" || n == "UIDPLUS") && names_.count("IMAP4REV2")) return true;
  if (n == "CONDSTORE" && names_.count("QRESYNC")) return true;
  return false;
}

bool Capabilities::listReturnsSpecialUse() const {
  return names_.count("SPECIAL-USE") || names_.count("LIST-EXTENDED") || names_.count("IMAP4REV2");
}

}  // namespace velmora::imap
