#include "core/mime/cid_references.hpp"

#include <re2/set.h>

namespace velmora {

std::vector<bool> referencedCids(std::string_view html, const std::vector<std::string>& cids) {
  std::vector<bool> found(cids.size(), false);
  if (html.find("cid:") == std::string_view::npos) return found;

  RE2::Options options;
  options.set_max_mem(64 << 20);  // room for the automaton of up to 256 literal ids
  options.set_log_errors(false);
  RE2::Set set(options, RE2::UNANCHORED);
  std::vector<int> patternOf;  // set index to id index
  bool ok = true;
  for (std::size_t i = 0; i < cids.size() && ok; ++i) {
    if (cids[i].empty()) continue;
    ok = set.Add(RE2::QuoteMeta("cid:" + cids[i]), nullptr) >= 0;
    patternOf.push_back(int(i));
  }
  if (patternOf.empty()) return found;
  if (ok && set.Compile()) {
    std::vector<int> matched;
    RE2::Set::ErrorInfo error{};
    if (set.Match(re2::StringPiece(html.data(), html.size()), &matched, &error)) {
      for (int m : matched) found[std::size_t(patternOf[std::size_t(m)])] = true;
      return found;
    }
    if (error.kind == RE2::Set::kNoError) return found;  // none of the ids is referred to
  }
  // The automaton could not be built or did not fit in memory: look for each id alone.
  for (std::size_t i = 0; i < cids.size(); ++i)
    found[i] = !cids[i].empty() && html.find("cid:" + cids[i]) != std::string_view::npos;
  return found;
}

}  // namespace velmora
