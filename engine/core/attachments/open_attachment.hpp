#pragma once
// Opening an attachment for the user: a plain copy in the downloads folder, marked as coming
// from elsewhere and shown in the file manager.
#include <cstdint>
#include <string>

#include "core/attachments/open_hooks.hpp"
#include "core/base/error.hpp"

namespace velmora {

class Store;

inline constexpr const char* kMarkFailedSentence =
    "The attachment could not be marked as downloaded from the internet, so it was removed for your safety.";

// Gives the saved file's name (in the downloads folder).
Result<std::string> openAttachment(Store& store, const std::string& messageId, std::int64_t index);
// The same with given hooks and folder (tests, other platforms).
Result<std::string> openAttachment(Store& store, const std::string& messageId, std::int64_t index, const OpenHooks& hooks,
                      const std::string& folder);

// "mid:" and the percent-encoded Message-ID of a stored message id ("account/Message-ID").
std::string originOf(const std::string& messageId);

}  // namespace velmora
