#include "app/saving_before_quit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::desktop {

namespace {

flock wholeFile(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

std::string pathIn(const std::string& dataDir) { return dataDir + "/" + kSavingBeforeQuitName; }

// The descriptor that holds the lock while the program waits to save, or -1.
int heldLock = -1;

}  // namespace

Done markSavingBeforeQuit(const std::string& dataDir) {
  std::string path = pathIn(dataDir);
  // Record locks go when any descriptor of the file in this process closes: this one is closed
  // only when the wait ends without a quit.
  if (heldLock >= 0) return {};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse("open " + path + ": " + std::strerror(errno));
  flock take = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &take) != 0) {
    int err = errno;
    ::close(fd);
    return refuse("lock " + path + ": " + std::strerror(err));
  }
  heldLock = fd;
  return {};
}

void unmarkSavingBeforeQuit() {
  if (heldLock < 0) return;
  ::close(heldLock);
  heldLock = -1;
}

bool earlierProgramSavingBeforeQuit(const std::string& dataDir) {
  int fd = ::open(pathIn(dataDir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  flock held = wholeFile(F_WRLCK);
  bool taken = ::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
  ::close(fd);
  return taken;
}

}  // namespace velmora::desktop
