#include "core/attachments/downloads.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/attachments/safe_name.hpp"

namespace velmora {
namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::string downloadsFolder() {
  if (const char* d = std::getenv("VELMORA_DOWNLOADS"); d && *d) return d;
  std::string home = homeDir();
  if (!home.empty()) {
    std::string candidate = home + "/Downloads";
    struct stat st {};
    // stat follows links on purpose: a Downloads link to a real folder is fine.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
  }
  return envOr("TMPDIR", "/tmp");
}

Result<std::string> writeUniqueFile(const std::string& folder, const std::string& name, std::string_view content) {
  std::string_view ext = fileExtension(name);
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  for (long n = 1;; ++n) {
    std::string path = n == 1 ? fmt::format("{}/{}", folder, name) : fmt::format("{}/{} ({}){}", folder, stem, n, ext);
    // O_EXCL never opens an existing file (or follows a planted link), so nothing is overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(Error{fmt::format("create {}: {}", path, std::strerror(errno))});
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(Error{fmt::format("write {}: {}", path, std::strerror(err))});
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return fail(Error{fmt::format("close {}: {}", path, std::strerror(err))});
    }
    return path;
  }
}

}  // namespace velmora
