#include "core/directories/engine_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora {

namespace {

flock wholeFile(short type) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

std::string inUse(const std::string& dataDir, pid_t holder) {
  // The holder's number is not known when it runs in another process namespace.
  if (holder <= 0)
    return fmt::format("The mail folder {} is in use by another Brisel engine. Quit Brisel first.", dataDir);
  return fmt::format("The mail folder {} is in use by another Brisel engine (process {}). Quit Brisel first.",
                     dataDir, holder);
}

}  // namespace

Status holdEngineLock(const std::string& dataDir) {
  std::string path = dataDir + "/" + kEngineLockName;
  // Record locks (not flock) because they are not inherited by children the engine starts, and
  // the holder's process id can be asked for. They are released when any descriptor of the file
  // in this process is closed: this is the only one, and it is never closed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // An engine that ends between our attempt and our question leaves the lock free: ask again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    flock take = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &take) == 0) return {};
    if (errno != EACCES && errno != EAGAIN) {
      int err = errno;
      ::close(fd);
      return fail(fmt::format("lock {}: {}", path, std::strerror(err)));
    }
    flock held = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) {
      ::close(fd);
      return fail(inUse(dataDir, held.l_pid));
    }
  }
  ::close(fd);
  return fail(inUse(dataDir, 0));
}

}  // namespace velmora
