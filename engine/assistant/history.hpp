#pragma once
// The earlier turns of a chat, bounded, cleaned and tied to what the engine can vouch for: a turn
// may cite only sources of the current context, and the proposals it names are read back from
// the queue. A turn citing anything unconfirmed is left out; a structural breach refuses the
// request.
#include <string>
#include <vector>

#include "assistant/context_records.hpp"
#include "assistant/generate_records.hpp"
#include "assistant/proposal_port.hpp"

namespace velmora::assistant {

bool validAIHistoryInput(const std::vector<HistoryTurn>& turns);

struct PreparedHistory {
  std::vector<HistoryTurn> turns;
  std::vector<ContextProposal> proposals;
};

// Without a reader every turn naming a proposal is dropped.
Result<PreparedHistory> prepareHistory(const std::vector<HistoryTurn>& turns, const std::vector<Source>& sources,
                                       ProposalReader* proposals);

// The number of characters of a UTF-8 text (each invalid byte one).
std::size_t characters(std::string_view text);

}  // namespace velmora::assistant
