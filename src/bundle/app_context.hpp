#pragma once
// The description of the desktop program fixed when it is built: identity, the mail window's
// configuration, the pages' content security policy, what each window's pages may call of the
// shell, and the packaged page files.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/packaged_files.hpp"

namespace velmora::desktop {

struct WindowConfig {
  std::string label;
  std::string page;  // a path inside the application ("index.html") or a full address
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool transparent = false;
  // The page is asked for on the window's first `loadPage` rather than when the window is made.
  bool pageLater = false;
};

struct Identity {
  std::string productName;
  std::string version;
  std::string identifier;
  std::string packageName;
  std::string description;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;  // the mail window first
  std::string policy;                 // before the page's script hashes are added
  const PackagedTable* files = nullptr;
};

// `files` is the packaged table linked into the program.
AppContext buildAppContext(const PackagedTable& files);

// The policy sent with a page document: `policy` with `hashes` appended to its script-src.
std::string policyWithHashes(std::string_view policy, const std::vector<std::string>& hashes);

// The headers a packaged file is answered with: its content type, no caching, and for a page
// document the policy with that document's inline-script hashes.
std::map<std::string, std::string> responseHeadersFor(const AppContext& app, const PackagedFile& file);

// The built program's policy. Connections may go to the engine on any port of 127.0.0.1; the
// shell's command channel is not a network address (script messages), so none is named.
inline constexpr const char* kBuiltPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
    "font-src 'self' data:; connect-src http://127.0.0.1:*; frame-src 'self' about:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

}  // namespace velmora::desktop
