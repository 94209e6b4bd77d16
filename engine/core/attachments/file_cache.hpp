#pragma once
// Content-addressed store of sealed attachment files. A file's name is the SHA-256 of its
// plaintext, so equal contents share one file, and the name is bound into the seal so a file
// renamed to another content's name no longer opens.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace velmora {

// Largest cache file we read: one 25 MiB attachment plus room for the seal.
inline constexpr std::uint64_t kCacheFileMaxBytes = 26'215'424;
// Sealing adds a 12-byte nonce and a 16-byte tag.
inline constexpr std::uint64_t kSealOverhead = 28;
// A file younger than this may belong to an import whose row is not committed yet.
inline constexpr std::chrono::seconds kCacheGrace{60};

std::string sha256Hex(std::string_view bytes);

class FileCache {
 public:
  FileCache(std::string dir, std::vector<std::uint8_t> key) : dir_(std::move(dir)), key_(std::move(key)) {}

  const std::string& dir() const { return dir_; }

  // Stores the bytes (once per content) and gives the file's name.
  Result<std::string> save(std::string_view bytes) const;
  // The same for several contents, written by up to `writers` threads; the new names are made
  // durable together, by one sync of the folder, before this returns.
  Result<std::vector<std::string>> saveAll(const std::vector<std::string_view>& contents, std::size_t writers) const;
  // Gives the plaintext of a stored file after checking it against its name.
  Result<std::string> read(std::string_view name) const;
  // Removes every entry that is not referenced and is older than the grace period at `now`.
  Status clean(const std::set<std::string>& referenced, std::chrono::system_clock::time_point now) const;

 private:
  std::string pathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Stores one content in a folder known to exist; `named` is set when a new name was made, which
  // is durable only once the folder is synced.
  Result<std::string> saveOne(std::string_view bytes, bool& named) const;
  Status writeNew(const std::string& name, std::string_view bytes) const;

  std::string dir_;
  std::vector<std::uint8_t> key_;
};

bool isCacheName(std::string_view name);

}  // namespace velmora
