#include "core/directories/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora {

namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, std::strerror(err))};
}

// mkdir -p with mode 0700. Whatever already sits at a component is left for the caller to judge.
Status makeAll(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("mkdir", prefix, errno));
  }
  return {};
}

}  // namespace

Status privateDir(const std::string& given) {
  if (given.empty()) return fail(systemError("mkdir", given, ENOENT));
  // A trailing slash would make the checks below look through a symbolic link.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (auto ok = makeAll(path); !ok) return ok;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(systemError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(kNotARealDirectory);
  // Already private: left alone, so that an engine refused at the folder's lock changes nothing.
  if ((st.st_mode & 07777) == 0700) return {};
  // No-follow so that a link swapped in after the check is not what gets its mode changed.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EOPNOTSUPP) return fail(kNotARealDirectory);
    return fail(systemError("chmod", path, errno));
  }
  return {};
}

}  // namespace velmora
