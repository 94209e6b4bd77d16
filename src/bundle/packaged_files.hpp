#pragma once
// The table of packaged page files compiled into the program: each file's bytes stored as a
// brotli stream under its path ("/index.html"), found through a perfect hash (one hash, one
// comparison), with the inline-script hashes of each page document beside it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

struct PackagedFile {
  std::string_view path;
  const unsigned char* brotli;
  std::size_t brotliSize;
  std::size_t originalSize;
};

struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // "'sha256-...'"
};

// What the packer generates; lookups go through the functions below.
struct PackagedTable {
  std::span<const PackagedFile> files;
  std::span<const std::int32_t> displacements;  // per bucket
  std::span<const std::int32_t> slots;          // index into files, -1 when empty
  std::span<const PageScriptHashes> pageHashes;
};

const PackagedTable& packagedTable();

// The record stored under `key` exactly ("/index.html"), or nothing.
const PackagedFile* findPackaged(const PackagedTable& table, std::string_view key);

// A request path resolved the way pages are served: "" means "index.html"; the path, then the
// path with ".html", then with "/index.html", and finally "index.html" itself.
const PackagedFile* resolveRequestPath(const PackagedTable& table, std::string_view requestPath);

// The file's original bytes; nothing when its stream is damaged.
std::optional<std::string> decompress(const PackagedFile& file);

// The inline-script hashes recorded for a page document (empty for other files).
std::vector<std::string> scriptHashesFor(const PackagedTable& table, std::string_view key);

// A content type from the file name.
std::string_view mimeTypeFor(std::string_view path);

}  // namespace velmora::desktop
