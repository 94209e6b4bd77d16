/*
 * Builds the data directory's path from environment lookups without touching the disk, and in a
 * separate step creates and restricts a given path. Failures come back as refusals with a readable
 * text, and the first one ends the work.
 */
#include "app/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::desktop {

namespace {

// Takes the error number as an argument so that a caller can save errno before another call
// overwrites it.
std::string systemError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

Outcome<std::string> appDataDir(const std::function<std::string(const char*)>& env, const std::string& identifier) {
  std::string base = env("XDG_DATA_HOME");
  // An empty or relative value is ignored and the home directory is used instead.
  if (base.empty() || base.front() != '/') {
    std::string home = env("HOME");
    if (home.empty()) return refuse("no home directory: $HOME is not set");
    base = home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + identifier;
}

Done preparePrivateDir(const std::string& given) {
  std::string path = given;
  // A trailing slash would let the checks below look through a symbolic link.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return refuse("the data directory has no path");

  // Creates one prefix at a time, parents first: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4.
  // Parents that already exist keep their mode.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return refuse(systemError("creating", prefix, errno));
    // Something already sits at the last component: a directory or a link is judged below,
    // any other kind of file is the system's "already exists".
    if (i == path.size()) {
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return refuse(systemError("creating", prefix, EEXIST));
    }
  }

  // O_NOFOLLOW covers the last component only; links among the parents are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return refuse(kNotARealDirectoryText);
    return refuse(systemError("opening", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return refuse(kNotARealDirectoryText);
  }
  int rc;
  // Also run for a directory that already existed, and repeated when a signal interrupts it.
  while ((rc = ::fchmod(fd, 0700)) != 0 && errno == EINTR) {
  }
  // Saved first, because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return refuse(systemError("setting the mode of", path, err));
  return {};
}

}  // namespace velmora::desktop
