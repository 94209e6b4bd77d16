#pragma once
// A start whose mail folder another engine holds cannot open the mail. It says so in one sentence
// that fits what that engine's program is doing (in use, or still saving a message before it
// quits by itself) and ends, rather than keep a window that may be on a display nobody sees.
#include <optional>
#include <string>

namespace velmora::desktop {

// The sentence for a start whose folder `dataDir` another engine holds now; nothing when none does.
std::optional<std::string> folderInUseText(const std::string& dataDir, const std::string& productName);

}  // namespace velmora::desktop
