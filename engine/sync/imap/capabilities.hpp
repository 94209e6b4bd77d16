#pragma once
// What the server offers. An extension counts as offered when it is named or when a named
// capability includes it: IMAP4rev2 includes IDLE, MOVE and UIDPLUS; QRESYNC includes CONDSTORE.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::imap {

class Capabilities {
 public:
  void replace(const std::vector<std::string>& names);
  void clear() { names_.clear(); }
  bool known() const { return !names_.empty(); }
  // Case-insensitive, with the implied extensions above.
  bool has(std::string_view name) const;
  // Whether LIST may carry RETURN (SPECIAL-USE): only servers that understand extended LIST.
  bool listReturnsSpecialUse() const;
  const std::set<std::string>& names() const { return names_; }

 private:
  std::set<std::string> names_;  // upper case
};

}  // namespace velmora::imap
