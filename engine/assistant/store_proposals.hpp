#pragma once
// The proposal queue of the store, as the chat history reads it.
#include "assistant/proposal_port.hpp"

namespace velmora {
class Store;
}

namespace velmora::assistant {

class StoreProposals : public ProposalReader {
 public:
  explicit StoreProposals(Store& store) : store_(store) {}
  Result<ProposalView> proposal(const std::string& id) override;
  Result<std::optional<TaskView>> localTask(const std::string& id) override;

 private:
  Store& store_;
};

}  // namespace velmora::assistant
