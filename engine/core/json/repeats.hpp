#pragma once
// Whether a JSON text names a member twice in one object. The record decoder keeps only the last
// of them (and matches names regardless of case), so a text that repeats a member means one thing
// to whoever checked its first value and another to us.
#include <string_view>

namespace velmora::json {

// True when some object of the text, at any depth, holds two members whose names are equal
// regardless of ASCII case. False for a text that does not parse.
bool repeatsAMember(std::string_view text);

}  // namespace velmora::json
