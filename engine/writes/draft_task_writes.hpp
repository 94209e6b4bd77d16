#pragma once
// The draft check and the guarded task change that the agent's direct writes and the assistant's
// approved actions both run.
#include <chrono>
#include <string>

#include "core/base/error.hpp"
#include "core/routes/mail_syncer.hpp"
#include "core/store/task_records.hpp"

namespace velmora {

class Store;

// A draft's thread, replaced draft and forwarded message must exist in the draft's account (the
// replaced one in a Drafts folder), and the message must compose; nothing is kept.
Status validateMCPDraft(Store& store, std::chrono::system_clock::time_point now, bool send, const Draft& draft);

// Changes a local task only when its stamp is still `expectedUpdatedAt`.
Result<Task> updateMCPTask(Store& store, std::chrono::system_clock::time_point now, const taskInput& input,
                           const std::string& taskId, const std::string& expectedUpdatedAt);

}  // namespace velmora
