#pragma once
// Small helpers the action files share.
#include <string>
#include <string_view>
#include <vector>

#include "assistant/action_records.hpp"
#include "assistant/context_records.hpp"

namespace velmora::assistant {

// Lower-case hexadecimal of the SHA-256 of `bytes`, cut to `keep` bytes of the digest.
std::string sha256Hex(std::string_view bytes, std::size_t keep = 32);

// The context id of an event found by a lookup: "event:" and 12 digest bytes as hexadecimal.
std::string lookupEventId(const std::string& accountId, const std::string& calendarId, const std::string& eventId);

const ActionAccount* contextAccount(const ManagedContext& context, const std::string& accountId);
const ContextThread* contextThread(const ManagedContext& context, const std::string& threadId,
                                   const std::string& accountId);

// Each kind's own sentence: “title” quoted with the typographic marks.
std::string curlyQuoted(std::string_view text);

}  // namespace velmora::assistant
