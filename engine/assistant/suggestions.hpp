#pragma once
// The suggestions of a model reply, checked against the sources and the context that were sent
// and filed as proposals waiting for the user. A suggestion is never carried out here, and a
// reply with one bad suggestion files nothing.
#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "assistant/context_records.hpp"
#include "assistant/generate_records.hpp"
#include "core/base/error.hpp"
#include "core/routes/mail_syncer.hpp"
#include "core/store/proposal_records.hpp"

namespace velmora {
class Store;
class planner;
}  // namespace velmora

namespace velmora::assistant {

struct SuggestionInputs {
  Store* store = nullptr;
  velmora::planner* planner = nullptr;  // without it no event can be suggested
  std::chrono::system_clock::time_point now{};
  std::stop_token stop;
  // The check fingerprint of each conversation of the context, taken before the model call.
  std::map<std::string, std::string> checkFingerprints;
};

Result<std::vector<Proposal>> validateAndSave(const SuggestionInputs& in, const std::string& mode,
                                              const ManagedResponse& reply, const std::vector<Source>& sources,
                                              const ManagedContext* context);

// A reply to the newest message of the source's thread that the user did not send.
Result<Draft> replyDraft(Store& store, const std::string& subject, const std::string& body, const Source& source);

// The account's primary writable calendar, else its first writable one; not found when none.
Result<std::string> primaryWritableCalendar(velmora::planner* planner, std::stop_token stop,
                                            const std::string& accountId);

// Both RFC 3339, the end after the start and at most 24 hours later.
bool validAIEventTimes(const std::string& start, const std::string& end);

// Trimmed addresses with "@", under 321 bytes, without CR, LF or NUL, each once (ignoring case).
std::vector<std::string> sanitizeGuests(const std::vector<std::string>& guests);

}  // namespace velmora::assistant
