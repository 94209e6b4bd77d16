#pragma once
// What the assistant needs of the proposal queue: reading one proposal and one local task by id.
// The queue provides it; the assistant never writes proposals through this port.
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace velmora::assistant {

// A proposal as the history of a chat sees it.
struct ProposalView {
  std::string id, kind, state, accountId, threadId, title;
  std::string payload;  // JSON text of what it proposes
  std::string result;   // JSON text of what approval produced, empty before
};

// A local task as the history sees it.
struct TaskView {
  std::string id, title, dueDate, notes;
};

class ProposalReader {
 public:
  virtual ~ProposalReader() = default;
  // itemNotFound for an unknown id.
  virtual Result<ProposalView> proposal(const std::string& id) = 0;
  // The local task with that id, or nothing when there is none.
  virtual Result<std::optional<TaskView>> localTask(const std::string& id) = 0;
};

}  // namespace velmora::assistant
