#pragma once
// The two desktop integrations run on an opened attachment: marking the saved copy as
// downloaded from elsewhere, and showing it in the file manager. Both are plain operations so
// tests and other platforms can put their own in place.
#include <functional>
#include <string>

#include "core/base/error.hpp"

namespace velmora {

struct OpenHooks {
  // Given the saved file and the address it came from ("mid:" and the Message-ID).
  std::function<Status(const std::string& path, const std::string& origin)> mark;
  std::function<Status(const std::string& path)> reveal;
};

// Records the origin in the extended attribute desktop tools read for downloaded files.
Status markDownloaded(const std::string& path, const std::string& origin);
// Asks the session's file manager to show the file; without a session bus or a file manager
// there is nobody to ask and nothing is done.
Status revealInFileManager(const std::string& path);

// The hooks the engine uses: reveal does nothing when VELMORA_NO_REVEAL is "1".
OpenHooks defaultOpenHooks();

}  // namespace velmora
