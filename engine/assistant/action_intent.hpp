#pragma once
// Whether an action the model returned is what the user asked for: each kind has a word pattern
// that the user's own instruction must match, a question or a negation of that word blocks it,
// and new recipients must be addresses the user wrote. The patterns are compiled once.
#include <string>
#include <string_view>
#include <vector>

#include "assistant/action_records.hpp"

namespace re2 {
class RE2;
}

namespace velmora::assistant {

// The intent pattern of an action kind; null for a kind without one (the lookups, unknown kinds).
const re2::RE2* actionIntentPattern(std::string_view kind);

// True when the kind has a pattern, the user's text is not a question or a negation of the
// kind's words, and the action's instruction matches the kind's words (a mark-read instruction
// must not speak of unread, a mark-unread one must speak of unread when it speaks of read).
bool validZORVIActionIntent(std::string_view userText, const AssistantAction& action);

// Whether the text matches a pattern given as RE2 source (compiled once per distinct source).
bool matchesPattern(std::string_view text, const char* pattern);

// The e-mail addresses written in a text: tokens of the form local@domain, with the punctuation
// that commonly closes a sentence or a bracket taken off.
std::vector<std::string> addressTokens(std::string_view text);

// Whether `address` equals one of `allowed` under the engine's case folding.
bool addressAllowed(std::string_view address, const std::vector<std::string>& allowed);

}  // namespace velmora::assistant
