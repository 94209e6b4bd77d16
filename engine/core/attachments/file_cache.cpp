#include "core/attachments/file_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/keys/attachment_crypto.hpp"
#include "core/directories/private_dir.hpp"

namespace velmora {
namespace {

Error systemError(std::string_view what, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error{fmt::format("write attachment cache: {}", std::strerror(errno))});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

bool isCacheName(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<std::string> FileCache::save(std::string_view bytes) const {
  auto names = saveAll({bytes}, 1);
  if (!names) return fail(names.error());
  return std::move(names->front());
}

Result<std::vector<std::string>> FileCache::saveAll(const std::vector<std::string_view>& contents,
                                                    std::size_t writers) const {
  std::vector<std::string> names;
  if (contents.empty()) return names;
  if (auto ok = privateDir(dir_); !ok) return fail(ok.error());
  // Each new file is synced to disk before it is named, a disk flush per file; a few writers in
  // parallel keep many attachments from waiting on those flushes one after another.
  std::vector<Result<std::string>> done(contents.size(), Result<std::string>(std::string()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> named{false};
  auto work = [&] {
    for (std::size_t k = next++; k < contents.size(); k = next++) {
      bool made = false;
      done[k] = saveOne(contents[k], made);
      if (made) named = true;
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t n = 1; n < std::min(writers, contents.size()); ++n) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare: the calling thread does the rest alone.
  }
  work();
  for (auto& t : helpers) t.join();
  // One sync of the folder makes every rename above durable, before any row refers to a name.
  if (named) {
    Fd dir{::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);  // best effort, as a folder may refuse to be synced
  }
  names.reserve(done.size());
  for (auto& d : done) {
    if (!d) return fail(d.error());
    names.push_back(std::move(*d));
  }
  return names;
}

Result<std::string> FileCache::saveOne(std::string_view bytes, bool& named) const {
  std::string name = sha256Hex(bytes);
  std::string path = pathOf(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Reuse only a complete regular file: a torn or foreign entry would otherwise be served
    // (and refused) forever. Touching it keeps the start-up clean-up from taking it while the
    // new reference to it is being committed.
    bool whole = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size() + kSealOverhead;
    if (whole && ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) return name;
    if (!whole && S_ISDIR(st.st_mode)) return fail(Error{fmt::format("attachment cache entry {} is a directory", name)});
  }
  if (auto ok = writeNew(name, bytes); !ok) return fail(ok.error());
  named = true;
  return name;
}

Status FileCache::writeNew(const std::string& name, std::string_view bytes) const {
  std::string tmp = dir_ + "/tmp-XXXXXX";
  Fd file{::mkstemp(tmp.data())};  // mkstemp creates with mode 0600
  if (file.fd < 0) return fail(systemError("create temporary file in", dir_, errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{tmp};

  auto sealed = encryptAttachment(key_, name, asBytes(bytes));
  if (!sealed) return fail(sealed.error());
  if (auto ok = writeAll(file.fd, {reinterpret_cast<const char*>(sealed->data()), sealed->size()}); !ok) return ok;
  // The data must be on disk before the name points at it, or a crash could leave a torn
  // file under a valid name.
  if (::fsync(file.fd) != 0) return fail(systemError("sync", tmp, errno));
  if (::close(file.release()) != 0) return fail(systemError("close", tmp, errno));
  std::string path = pathOf(name);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(systemError("rename", path, errno));
  cleanup.path.clear();
  return {};
}

Result<std::string> FileCache::read(std::string_view name) const {
  if (!isCacheName(name)) return fail(itemNotFound());
  std::string path = pathOf(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(itemNotFound());
  if (static_cast<std::uint64_t>(st.st_size) > kCacheFileMaxBytes) return fail(requestInvalid());
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return fail(itemNotFound());
  // Read at most one byte past the cap, in case the file grew after the size check.
  std::string sealed;
  sealed.resize(kCacheFileMaxBytes + 1);
  std::size_t got = 0;
  while (got < sealed.size()) {
    ssize_t n = ::read(file.fd, sealed.data() + got, sealed.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kCacheFileMaxBytes) return fail(requestInvalid());
  sealed.resize(got);
  auto opened = decryptAttachment(key_, name, asBytes(sealed));
  if (!opened) return fail(opened.error());
  std::string plain(reinterpret_cast<const char*>(opened->data()), opened->size());
  std::string want(name);
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sha256Hex(plain) != want) return fail(requestInvalid());
  return plain;
}

Status FileCache::clean(const std::set<std::string>& referenced, std::chrono::system_clock::time_point now) const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return fail(systemError("list", dir_, errno));
  }
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto modified = std::chrono::system_clock::time_point{std::chrono::seconds{st.st_mtim.tv_sec} +
                                                          std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    if (now - modified < kCacheGrace) continue;
    if (referenced.contains(std::string(name))) continue;
    ::unlinkat(dfd, e->d_name, 0);  // a failure only means it is tried again next start
  }
  ::closedir(d);
  return {};
}

}  // namespace velmora
