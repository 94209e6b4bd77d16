/*
 * Builds the fixed description of the program and derives the response headers of its packaged
 * files from it. The context holds the policy as a plain text and a pointer to the file table;
 * when a page document is answered, the table is asked for that page's script hashes and they are
 * spliced into a copy of the policy, so the stored one never changes.
 */
#include "bundle/app_context.hpp"

#include "asset_cache/page_address.hpp"

namespace velmora::desktop {

AppContext buildAppContext(const PackagedTable& files) {
  AppContext c;
  c.identity = Identity{"Brisel", "0.3.26", "dev.velmora.local", "velmora",
                        "A desktop email client for all your accounts in one place"};
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Brisel";
  main.width = 1200;
  main.height = 800;
  main.minWidth = 1040;
  main.minHeight = 600;
  main.transparent = true;
  c.windows.push_back(main);
  c.policy = kBuiltPolicy;
  // Only the address is kept, so the table must outlive the context.
  c.files = &files;
  return c;
}

std::map<std::string, std::string> responseHeadersFor(const AppContext& app, const PackagedFile& file) {
  Headers headers;
  std::string type(mimeTypeFor(file.path));
  if (type.starts_with("text/")) type += "; charset=utf-8";
  headers["Content-Type"] = type;
  // A prefix test, because `type` already carries the charset suffix here.
  if (type.starts_with("text/html"))
    headers["Content-Security-Policy"] = policyWithHashes(app.policy, scriptHashesFor(*app.files, file.path));
  headers["X-Content-Type-Options"] = "nosniff";
  disableCaching(headers);
  return {headers.begin(), headers.end()};
}

std::string policyWithHashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out(policy);
  size_t at = out.find("script-src");
  // Without a script-src there is nowhere to put the hashes, and the policy goes out unchanged.
  if (at == std::string::npos) return out;
  size_t end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  // `script-src 'self'; style-src` becomes `script-src 'self' 'sha256-...'; style-src`; each hash
  // brings its own leading space.
  out.insert(end, extra);
  return out;
}

}  // namespace velmora::desktop
