/*
 * Finds packaged files by path, unpacks them, and gives the content type and script hashes that
 * belong to a path. A request path is first turned into candidate keys, each tried by exact
 * lookup, and the record found is what gets decompressed. Nothing here changes the table, and the
 * returned records are pointers into it, so they live only as long as its data.
 */
#include "bundle/packaged_files.hpp"

#include <brotli/decode.h>

#include "bundle/asset_hash.hpp"

namespace velmora::desktop {

const PackagedFile* findPackaged(const PackagedTable& table, std::string_view key) {
  // Both sizes are divisors below, so an empty table has to leave here.
  if (table.slots.empty() || table.displacements.empty()) return nullptr;
  std::uint64_t bucket = assetHash(key, 0) % table.displacements.size();
  // The first hash picks a bucket, and that bucket's displacement seeds the second. Adding one
  // makes a displacement of 0 give seed 1 rather than the seed 0 already used for the bucket.
  auto seed = static_cast<std::uint64_t>(table.displacements[bucket]) + 1;
  std::int32_t index = table.slots[assetHash(key, seed) % table.slots.size()];
  if (index < 0) return nullptr;
  const PackagedFile& file = table.files[static_cast<std::size_t>(index)];
  // A key that was never packed can also land on a filled slot, so the stored path has the last
  // word.
  return file.path == key ? &file : nullptr;
}

const PackagedFile* resolveRequestPath(const PackagedTable& table, std::string_view requestPath) {
  std::string path(requestPath.empty() ? "index.html" : requestPath);
  if (path.front() == '/') path.erase(0, 1);
  std::string key = "/" + path;
  // "/notch" tries "/notch", "/notch.html", "/notch/index.html" and "/index.html", so an unknown
  // path still gets the main page if the table has one.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (auto* file = findPackaged(table, candidate)) return file;
  return nullptr;
}

std::optional<std::string> decompress(const PackagedFile& file) {
  std::string out(file.originalSize, '\0');
  size_t size = out.size();
  // `size` goes in as the room available and comes back as the bytes written; a stream that
  // unpacks to fewer bytes than recorded is refused as well.
  auto rc = BrotliDecoderDecompress(file.brotliSize, file.brotli, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.originalSize) return std::nullopt;
  return out;
}

std::vector<std::string> scriptHashesFor(const PackagedTable& table, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& page : table.pageHashes)
    if (page.path == key)
      for (auto h : page.hashes) out.emplace_back(h);
  return out;
}

std::string_view mimeTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ico", "image/x-icon"},
      {".webp", "image/webp"},       {".jpg", "image/jpeg"},
      {".txt", "text/plain"},        {".webmanifest", "application/manifest+json"},
  };
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.mime;
  return "application/octet-stream";
}

}  // namespace velmora::desktop
