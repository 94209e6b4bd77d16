#pragma once
// Short examples of mail the user actually sent, so that a suggested reply sounds like them:
// cleaned of quotes, names, sign-off names, links, addresses and numbers; mail to the same
// correspondent first.
#include <string>
#include <vector>

#include "assistant/context_records.hpp"
#include "core/base/error.hpp"

namespace velmora {
class Store;
}

namespace velmora::assistant {

std::string sanitizeWritingStyleExample(const std::string& body);

Result<std::vector<StyleExample>> replyWritingStyleExamples(Store& store, const std::string& accountId,
                                                            const std::string& threadId);

}  // namespace velmora::assistant
