// The packaged page files: lookups with their fallbacks, every file's brotli stream against the
// file it was made from, and the policy's inline-script hashes recomputed from the page.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bundle/app_context.hpp"
#include "bundle/asset_hash.hpp"
#include "bundle/inline_scripts.hpp"
#include "bundle/packaged_files.hpp"
#include "bundle/window_icon.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as stored, which the comparison with decompressed data
// needs. A file that cannot be opened yields an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks the folder on disk and looks up each file in the table, so a file added, removed or edited
// without rebuilding the table fails here. Lookup, decompression and content are checked in that
// order, each needing the one before.
TEST(PackagedFiles, EveryFileOfThePageFolderRoundTrips) {
  const auto& table = packagedTable();
  std::set<std::string> onDisk;
  // Keys take the table's form: relative to the folder, forward slashes, one leading slash. A file
  // docs/a.html becomes "/docs/a.html".
  for (const auto& item : fs::recursive_directory_iterator(PAGES_DIR))
    if (item.is_regular_file()) onDisk.insert("/" + fs::relative(item.path(), PAGES_DIR).generic_string());
  // The loop below starts from the disk side, so by itself it would not notice an extra table
  // entry; the equal counts cover that direction.
  ASSERT_EQ(table.files.size(), onDisk.size());
  for (const auto& key : onDisk) {
    const PackagedFile* file = findPackaged(table, key);
    ASSERT_NE(file, nullptr) << key;
    auto bytes = decompress(*file);
    ASSERT_TRUE(bytes) << key;
    // The leading slash has to go, because joining a path with an absolute one drops the left side
    // and would read from the file system root.
    EXPECT_EQ(*bytes, readFile(fs::path(PAGES_DIR) / key.substr(1))) << key;
  }
}

// Recomputes the hashes with OpenSSL from the decompressed page, independently of the values
// stored with the table. A browser runs an inline script under this policy only if the hash of its
// exact text is listed, so a stale hash would stop the page's own scripts.
TEST(PackagedFiles, PolicyHashesAreThoseOfThePageInlineScripts) {
  const auto& table = packagedTable();
  auto page = decompress(*findPackaged(table, "/index.html"));
  ASSERT_TRUE(page);
  auto scripts = inlineScripts(*page);
  ASSERT_FALSE(scripts.empty()) << "the page document has inline scripts";
  std::vector<std::string> recomputed;
  for (const auto& s : scripts) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    // The 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, so
    // 45 bytes are written. The returned length leaves that zero out.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    recomputed.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
  }
  // Compares whole lists, so the order of the scripts in the page and any repeated hash count too.
  EXPECT_EQ(scriptHashesFor(table, "/index.html"), recomputed);

  std::string policy = policyWithHashes(kBuiltPolicy, recomputed);
  // Rebuilds the directive as 'self' followed by the hashes in page order, one space before each.
  // The semicolon in the search makes sure that nothing else follows the last hash in that
  // directive.
  std::string scriptSrc = "script-src 'self'";
  for (const auto& h : recomputed) scriptSrc += " " + h;
  EXPECT_NE(policy.find(scriptSrc + ";"), std::string::npos) << policy;
}

// Of the five tags, three count as inline: the plain one, the upper-case one and the one with
// data-src, since only a real src attribute makes a script external. The quoted > in data-x must
// not end the tag early, and <scripts> is a different element.
TEST(InlineScripts, FoundWithTheirExactTextAndHashed) {
  const std::string html =
      "<html><head><script>document.documentElement.dataset.platform = \"other\";</script>"
      "<script type=\"module\" src=\"/app.js\"></script>"
      "<SCRIPT data-x='a>b'>\n  let x = 1;\n</SCRIPT>"
      "<scripts>not a script</scripts>"
      "<script data-src=\"x\"></script></head></html>";
  auto scripts = inlineScripts(html);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scriptHashSource(scripts[0]), "'sha256-sr0Jeyr88Q3aP0CWhXF7tenDVTBab/1PrZvDQV+RQNY='");
  // The hashed text includes the line breaks and indentation between the tags; trimming them would
  // give another hash.
  EXPECT_EQ(scriptHashSource(scripts[1]), "'sha256-A2jmBYlPp/F4lo/1Kz8Dq7g9bhRinYgnzxYyprQnoCQ='");
  // An empty script still gets its own entry, so positions in the list follow the page.
  EXPECT_EQ(scripts[2], "");
  // One changed character gives another hash.
  EXPECT_NE(scriptHashSource("document.documentElement.dataset.platform = \"Other\";"),
            "'sha256-sr0Jeyr88Q3aP0CWhXF7tenDVTBab/1PrZvDQV+RQNY='");
}

// A small table built the packer's way, so the fallbacks can be shown on known files.
struct SmallTable {
  std::vector<PackagedFile> files;
  std::vector<std::int32_t> displacements{0};
  std::vector<std::int32_t> slots;
  PackagedTable table;

  // Searches for a single displacement that sends every key to a slot of its own, using the same
  // assetHash as the lookup. The keys must be distinct: two equal ones would collide under every
  // seed and the search would never end.
  explicit SmallTable(std::vector<std::string_view> keys) {
    static const unsigned char kEmpty[] = {0x06};  // a brotli stream of zero bytes
    for (auto k : keys) files.push_back(PackagedFile{k, kEmpty, 1, 0});
    // Twice as many slots as keys makes a collision-free placement quick to find. Four keys get
    // eight slots, of which four keep -1, the mark for an empty slot.
    slots.assign(keys.size() * 2, -1);
    for (std::int32_t d = 0;; ++d) {
      std::vector<std::int32_t> trial(slots.size(), -1);
      bool ok = true;
      for (size_t i = 0; i < keys.size() && ok; ++i) {
        // The seed is the displacement plus one, so displacement 0 hashes with seed 1. Lookup has
        // to apply the same offset to find the keys again.
        auto slot = assetHash(keys[i], static_cast<std::uint64_t>(d) + 1) % trial.size();
        ok = trial[slot] == -1;
        // This also overwrites the slot after a collision, which does no harm because the whole
        // trial is then thrown away.
        trial[slot] = static_cast<std::int32_t>(i);
      }
      if (!ok) continue;
      displacements[0] = d;
      slots = trial;
      break;
    }
    table = PackagedTable{files, displacements, slots, {}};
  }
};

// The rows cover an exact file, a name completed with .html, a folder's index.html and finally the
// top page document. A missing leading slash makes no difference: "notch" and "/notch" both end at
// /index.html, as does an unknown path with an extension.
TEST(PackagedFiles, RequestPathsFallBackToThePageDocument) {
  SmallTable t({"/index.html", "/about.html", "/docs/index.html", "/app.js"});
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/notch", "/index.html"},
      {"notch", "/index.html"},
      {"/missing/deep/file.css", "/index.html"},
  };
  for (const auto& c : cases) {
    const PackagedFile* file = resolveRequestPath(t.table, c.request);
    ASSERT_NE(file, nullptr) << c.request;
    EXPECT_EQ(file->path, c.served) << c.request;
    // Expects a successful result that is empty, which differs from a failed decompression.
    EXPECT_EQ(decompress(*file), std::string()) << c.request;
  }
  // The plain lookup has no fallback and respects case, so a near miss gives null here where
  // resolveRequestPath would serve the page document.
  EXPECT_EQ(findPackaged(t.table, "/APP.js"), nullptr);
  // Without /index.html the last fallback has nothing to serve, so callers can get null.
  SmallTable noDocument({"/app.js"});
  EXPECT_EQ(resolveRequestPath(noDocument.table, "/x"), nullptr);
}

TEST(PackagedFiles, DamagedStreamIsRefused) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decompress(PackagedFile{"/x", garbage, sizeof garbage, 10}));
}

// The last extension decides: start.B1.js is JavaScript despite the earlier dot. A name without
// one is served as plain bytes.
TEST(PackagedFiles, ContentTypes) {
  EXPECT_EQ(mimeTypeFor("/index.html"), "text/html");
  EXPECT_EQ(mimeTypeFor("/_app/immutable/entry/start.B1.js"), "text/javascript");
  EXPECT_EQ(mimeTypeFor("/_app/immutable/assets/inter-latin-wght-normal.X.woff2"), "font/woff2");
  EXPECT_EQ(mimeTypeFor("/_app/version.json"), "application/json");
  EXPECT_EQ(mimeTypeFor("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace velmora::desktop

namespace velmora::desktop {
namespace {

TEST(PackagedFiles, AnswerHeadersForbidCachingAndCarryThePolicyOnDocuments) {
  AppContext app = buildAppContext(packagedTable());
  auto page = responseHeadersFor(app, *resolveRequestPath(*app.files, "notch"));
  EXPECT_EQ(page["Cache-Control"], "no-store, max-age=0");
  EXPECT_EQ(page["Pragma"], "no-cache");
  // The charset is added for the header; mimeTypeFor itself returns plain text/html.
  EXPECT_EQ(page["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(page["Content-Security-Policy"], policyWithHashes(kBuiltPolicy, scriptHashesFor(*app.files, "/index.html")));
  // The policy names no command channel: pages talk to the shell through script messages.
  EXPECT_EQ(page["Content-Security-Policy"].find("ipc"), std::string::npos);

  for (const auto& file : app.files->files) {
    auto headers = responseHeadersFor(app, file);
    EXPECT_EQ(headers["Cache-Control"], "no-store, max-age=0") << file.path;
    EXPECT_EQ(headers["Pragma"], "no-cache") << file.path;
    if (!file.path.ends_with(".html")) {
      // Counting shows that the header is absent, which comparing its value with an empty string
      // could not tell from an empty header.
      EXPECT_EQ(headers.count("Content-Security-Policy"), 0u) << file.path;
    }
  }
}

TEST(PackagedFiles, MailWindowConfiguration) {
  AppContext app = buildAppContext(packagedTable());
  // Calling front() on an empty list is undefined, so the test has to stop here if there are no
  // windows.
  ASSERT_FALSE(app.windows.empty());
  const WindowConfig& main = app.windows.front();
  // The same label is what permitted() is asked about, so renaming the window also affects which
  // shell operations its pages get.
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Brisel");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1200, 800));
  EXPECT_EQ(std::pair(main.minWidth, main.minHeight), std::pair(1040, 600));
  EXPECT_EQ(app.identity.identifier, "dev.velmora.local");
  EXPECT_EQ(app.identity.version, "0.3.26");
}

}  // namespace
}  // namespace velmora::desktop

namespace velmora::desktop {
namespace {

TEST(WindowIcon, IsA32By32RgbaPng) {
  auto png = windowIconPng();
  // 33 bytes hold the 8-byte signature and the complete IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum), so every fixed offset read below lies inside the data.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 12, 4), "IHDR");
  // PNG stores its numbers with the highest byte first: 0, 0, 0, 32 reads as 32. Width is at
  // offset 16 and height at 20.
  auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), 32);
  EXPECT_EQ(be32(20), 32);
  EXPECT_EQ(png[24], 8) << "8 bits per channel";
  EXPECT_EQ(png[25], 6) << "RGBA";
}

}  // namespace
}  // namespace velmora::desktop
