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

}  // namespace

Done markSavingBeforeQuit(const std::string& dataDir) {
  std::string path = pathIn(dataDir);
  // Record locks go when any descriptor of the file in this process closes: this one never is.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse("open " + path + ": " + std::strerror(errno));
  flock take = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &take) != 0) {
    int err = errno;
    ::close(fd);
    return refuse("lock " + path + ": " + std::strerror(err));
  }
  return {};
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
