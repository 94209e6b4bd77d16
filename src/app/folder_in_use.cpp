#include "app/folder_in_use.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "app/saving_before_quit.hpp"
#include "core/directories/engine_lock.hpp"

namespace velmora::desktop {

namespace {

// The process that holds the engine's lock on the folder: 0 when it runs in another process
// namespace, nothing when the lock is free.
std::optional<pid_t> engineLockHolder(const std::string& dataDir) {
  int fd = ::open((dataDir + "/" + kEngineLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  flock held{};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  bool taken = ::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
  ::close(fd);
  if (!taken) return std::nullopt;
  return held.l_pid;
}

}  // namespace

std::optional<std::string> folderInUseText(const std::string& dataDir, const std::string& productName) {
  auto holder = engineLockHolder(dataDir);
  if (!holder) return std::nullopt;
  const std::string& p = productName;
  // That program quits by itself once its message is saved: asking to quit it would be wrong.
  if (earlierProgramSavingBeforeQuit(dataDir))
    return "The mail folder " + dataDir + " is in use by an earlier " + p +
           " that is still saving a message and will quit once the server takes it: start " + p +
           " again after that.";
  std::string which = *holder > 0 ? " (process " + std::to_string(*holder) + ")" : "";
  return "The mail folder " + dataDir + " is in use by another " + p + " engine" + which + ": quit that " + p +
         " first, then start " + p + " again.";
}

}  // namespace velmora::desktop
