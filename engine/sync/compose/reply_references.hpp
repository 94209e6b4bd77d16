#pragma once
// The message identifiers a reply in a thread refers to.
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace velmora {

class Store;

// The thread's root key, followed by the Message-ID of its newest message that is not a draft
// when that differs. An identifier that is not made of message-id characters is left out, so
// nothing from received mail can break the In-Reply-To or References field.
Result<std::vector<std::string>> replyReferences(Store& store, const std::string& threadId);

}  // namespace velmora
