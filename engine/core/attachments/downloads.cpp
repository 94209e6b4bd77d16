#include "core/attachments/downloads.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "core/attachments/safe_name.hpp"

namespace velmora {
namespace {

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// What a failed write of `name` into `folder` tells the user: the reason in plain words, and
// what to do about it. The folder is the desktop's Downloads folder, which only the desktop's
// settings change.
Error saveFailure(const std::string& folder, std::string_view name, int err) {
  std::string reason;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      reason = "the folder doesn't exist";
      break;
    case EACCES:
    case EPERM:
      reason = "Brisel may not write in that folder";
      break;
    case EROFS:
      reason = "the folder is read-only";
      break;
    case ENOSPC:
    case EDQUOT:
      reason = "the disk is full";
      break;
    default:
      reason = std::strerror(err);
  }
  return problem(fmt::format(
      "Couldn't save \"{}\" in {}: {}. Choose another Downloads folder in your desktop's settings, or make this "
      "one writable, then open the attachment again.",
      name, folder, reason));
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat follows links on purpose: a Downloads link to a real folder is fine.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder and any missing parents; an existing one is left as it is.
void makeFolder(const std::string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty()) ::mkdir(part.c_str(), 0700);
    if (at == std::string::npos) break;
  }
}

// The value of one line of the user-dirs file, "$HOME/…" or an absolute path in double quotes
// with backslash escapes; empty when the line says nothing usable.
std::string userDirValue(std::string_view quoted, const std::string& home) {
  if (quoted.size() < 2 || quoted.front() != '"') return {};
  std::string value;
  for (std::size_t i = 1; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < quoted.size()) c = quoted[++i];
    value.push_back(c);
  }
  if (value.starts_with("$HOME")) {
    std::string_view rest = std::string_view(value).substr(5);
    if (!rest.empty() && rest.front() != '/') return {};
    // A folder set to the home folder itself means the user turned it off.
    if (rest.find_first_not_of('/') == std::string_view::npos) return {};
    return home + std::string(rest);
  }
  return value.starts_with('/') ? value : std::string();
}

// XDG_DOWNLOAD_DIR of the user's folder settings (user-dirs.dirs in the configuration folder),
// which names a localised Downloads folder; empty when unset.
std::string userDownloadDir(const std::string& home) {
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
  else if (!home.empty()) config = home + "/.config";
  else return {};
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  std::string found;
  for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (l.starts_with(key)) found = userDirValue(l.substr(key.size()), home);
  }
  return found;
}

}  // namespace

std::string downloadsFolder() {
  if (const char* d = std::getenv("VELMORA_DOWNLOADS"); d && *d) return d;
  std::string home = homeDir();
  std::string folder = userDownloadDir(home);
  if (folder.empty()) folder = home.empty() ? std::string() : home + "/Downloads";
  // A temporary folder is no place for a file the user means to keep: the folder is made instead.
  if (!folder.empty() && !isDirectory(folder)) makeFolder(folder);
  return folder;
}

Result<std::string> writeUniqueFile(const std::string& folder, const std::string& name, std::string_view content) {
  if (folder.empty()) return fail(Error{"there is no folder to save into: the home folder is unknown"});
  std::string_view ext = fileExtension(name);
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  for (long n = 1;; ++n) {
    std::string path = n == 1 ? fmt::format("{}/{}", folder, name) : fmt::format("{}/{} ({}){}", folder, stem, n, ext);
    // O_EXCL never opens an existing file (or follows a planted link), so nothing is overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(saveFailure(folder, name, errno));
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(saveFailure(folder, name, err));
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return fail(saveFailure(folder, name, err));
    }
    return path;
  }
}

}  // namespace velmora
