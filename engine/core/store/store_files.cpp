/*
 * Prepares and moves the files behind an SQLite database using direct POSIX calls, and builds the
 * URI under which it is opened. The functions share no state: each takes a path, stops at the
 * first failure and returns it with the operation and path in its text. The checks look at the
 * name without following a link and, where a mode is set on a database file, do so through an open
 * handle. A finished file gets its final name only after its contents are flushed.
 */
#include "core/store/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace velmora::storefiles {
namespace {

Error systemError(const char* op, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, std::strerror(err))};
}

const char* kNotRegular = "database files must be regular files";

// Gives an existing regular file mode 0600 through a handle opened without following links, so a
// link swapped in after the check is not followed either.
Status tightenRegular(const std::string& path, const struct stat& seen) {
  // O_NONBLOCK keeps the open from hanging if a FIFO now stands at this name; O_NOFOLLOW makes a
  // link fail with ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(Error{kNotRegular});
    return fail(systemError("open", path, errno));
  }
  struct stat st{};
  Status result;
  // Inode and device must match what the caller's lstat saw, so a different regular file put under
  // the name in between is refused too.
  if (::fstat(fd, &st) != 0) result = fail(systemError("stat", path, errno));
  else if (!S_ISREG(st.st_mode) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) result = fail(Error{kNotRegular});
  else if (::fchmod(fd, 0600) != 0) result = fail(systemError("chmod", path, errno));
  ::close(fd);
  return result;
}

}  // namespace

Status privateDirectory(const std::string& dir) {
  // Create each missing level with 0700.
  std::string partial;
  size_t pos = 0;
  // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one before the leading slash is
  // skipped.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    // EEXIST says only that the name is taken, perhaps by a file or link; the lstat below judges
    // the last level.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("mkdir", partial, errno));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(systemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error{"mail data must be stored in a real directory"});
  // mkdir leaves an existing directory's mode alone, so a wider one is narrowed here.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(systemError("chmod", dir, errno));
  return {};
}

Status checkDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string p = path + suffix;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail(systemError("stat", p, errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(Error{kNotRegular});
    if (auto r = tightenRegular(p, st); !r) return r;
  }
  return {};
}

Status refuseCutShort(const std::string& path, long long pageSize) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(systemError("stat", path, errno));
  }
  long long size = static_cast<long long>(st.st_size);
  // With a page size of 4096, 4096 bytes pass, 4095 are "cut short to 4095 bytes", and 0 is
  // "empty". A missing file passed above.
  if (size >= pageSize) return {};
  std::string state = size == 0 ? "is empty" : fmt::format("is cut short to {} byte{}", size, size == 1 ? "" : "s");
  return fail(Error{fmt::format(
      "The mail database {} {}, so it was left as it is and not opened. Restore it from a backup, or move it "
      "out of the folder to start again without the accounts, tasks and changes it held.",
      path, state)});
}

Status createDatabaseFile(const std::string& path) {
  // Without O_EXCL an existing file is opened as it is, and the mode argument counts only for a
  // new one; hence the fchmod below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail(Error{kNotRegular});
    return fail(systemError("open", path, errno));
  }
  struct stat st{};
  Status result;
  if (::fstat(fd, &st) != 0) result = fail(systemError("stat", path, errno));
  else if (!S_ISREG(st.st_mode)) result = fail(Error{kNotRegular});
  else if (::fchmod(fd, 0600) != 0) result = fail(systemError("chmod", path, errno));
  ::close(fd);
  return result;
}

Status removeDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string p = path + suffix;
    // A name already gone counts as removed. Another error stops the loop, leaving the later
    // companions in place.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove", p, errno));
  }
  return {};
}

Result<bool> moveIntoPlace(const std::string& from, const std::string& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", from, errno));
  int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (synced != 0) return fail(systemError("sync", from, err));

  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (errno != EINVAL && errno != ENOSYS) return fail(systemError("rename", from, errno));
    // Between link and unlink the file has both names, so a failed unlink reports an error
    // although `to` already exists.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return fail(systemError("link", to, errno));
    }
    if (::unlink(from.c_str()) != 0) return fail(systemError("remove", from, errno));
  }

  std::string dir = std::filesystem::path(to).parent_path().string();
  if (dir.empty()) dir.assign(1, '.');
  // The rename lives in the directory, so syncing the file alone would not make the new name
  // survive a crash. A failure from here on is reported with the file already under `to`.
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", dir, errno));
  synced = ::fsync(fd);
  err = errno;
  ::close(fd);
  if (synced != 0) return fail(systemError("sync", dir, err));
  return true;
}

std::string databaseUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  // An absolute path gets the empty authority ("file:///..."), so "//" inside it stays a path.
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  // The unsigned type keeps `c >> 4` within 0 to 15 for bytes above 127. A space (0x20) becomes
  // "%20", and a "?" in the path becomes "%3F", so it cannot start the query part early.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  uri += "?vfs=xts";
  return uri;
}

}  // namespace velmora::storefiles
