/*
 * Parses the text with a callback that keeps a stack of name sets, one for each object still open,
 * and reports whether a folded name was inserted twice into the same set.
 */
#include "core/json/repeats.hpp"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/scan.hpp"

namespace velmora::json {

bool repeatsAMember(std::string_view text) {
  using J = nlohmann::json;
  auto first = detail::scanFirstValue(text);
  if (first.depth > detail::kMaxDepth) return false;
  std::vector<std::set<std::string>> open;  // the folded names of each object being read
  bool repeated = false;
  auto watch = [&](int, J::parse_event_t event, J& parsed) {
    if (event == J::parse_event_t::object_start) {
      open.emplace_back();
    } else if (event == J::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == J::parse_event_t::key && !open.empty()) {
      std::string name = parsed.get<std::string>();
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // In {"a":1,"b":{"A":2}} the inner "a" goes into its own set, so nothing repeats.
      if (!open.back().insert(std::move(name)).second) repeated = true;
    }
    return true;
  };
  J parsed = J::parse(text.begin(), text.end(), watch, false);
  // The callback can see a repeat before a later syntax error discards the text.
  return repeated && !parsed.is_discarded();
}

}  // namespace velmora::json
