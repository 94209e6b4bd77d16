#pragma once
// Telling a server that keeps the account busy for nothing. Some servers report a folder as
// changed at every look (a new UIDVALIDITY or UIDNEXT each time) or refuse the same command on
// every pass; each pass then starts the next one at once and the account never rests. When the
// same folder fails to settle in several passes in a row, each started at the server's word, the
// session waits before the next pass, twice as long each time, as after failed connections.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sync/mailsync/sync_context.hpp"

namespace velmora {

// Passes in a row in which one folder does not settle before the session starts to wait.
inline constexpr int kRestlessPasses = 3;

struct RestlessWait {
  std::string folder;
  mailsync::Unrest why = mailsync::Unrest::keepsChanging;
  std::chrono::milliseconds delay{0};
};

class Restlessness {
 public:
  Restlessness(std::chrono::milliseconds firstWait, std::chrono::milliseconds longestWait)
      : firstWait_(firstWait), longestWait_(longestWait) {}

  // Takes the folders a pass left unsettled; `prompted` tells whether the pass started because
  // the server reported a change (rather than after a wake, a timer or at a session's start).
  // Gives the wait before the next pass, if the server has become restless.
  std::optional<RestlessWait> afterPass(const std::map<std::string, mailsync::Unrest>& unsettled, bool prompted);

 private:
  std::chrono::milliseconds firstWait_;
  std::chrono::milliseconds longestWait_;
  std::map<std::string, int> runs_;  // folder -> passes in a row it did not settle
};

// The sentence the account shows while it waits: what the server does, the wait and the remedy.
std::string restlessText(const std::string& host, const RestlessWait& wait);

}  // namespace velmora
