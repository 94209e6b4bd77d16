/*
 * Works out a server folder's role, from its special-use attributes first and its name second, and
 * splits its path into parent and last name. mailboxRole looks the lower-cased name up in a table
 * only when no role was found yet and the folder is at the top or directly below a personal
 * prefix. markedRoles goes through a whole listing to build the set that mailboxRole takes as
 * `marked`, so it runs before the single folders are judged. Nothing is kept between calls.
 */
#include "sync/mailsync/folder_roles.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/imap/attributes.hpp"

namespace velmora::mailsync {
namespace {

// Both \All and \Archive give "archive", so an \All folder that holds mail also puts "archive"
// into the set of markedRoles, and a folder merely named "Archive" then gets no role.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSpecialUseRoles{{
    {"\\Sent", "sent"},
    {"\\Drafts", "drafts"},
    {"\\Trash", "trash"},
    {"\\Junk", "spam"},
    {"\\Archive", "archive"},
    {"\\All", "archive"},
}};

// The keys must be lower case, since mailboxRole compares them byte for byte with a lower-cased
// name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kFolderRoleNames{{
    {"sent", "sent"},
    {"sent items", "sent"},
    {"sent mail", "sent"},
    {"sent messages", "sent"},
    {"drafts", "drafts"},
    {"trash", "trash"},
    {"deleted items", "trash"},
    {"deleted messages", "trash"},
    {"bin", "trash"},
    {"junk", "spam"},
    {"spam", "spam"},
    {"junk e-mail", "spam"},
    {"junk email", "spam"},
    {"archive", "archive"},
    {"archives", "archive"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isInbox(const imap::ListData& f) { return lower(f.name) == "inbox"; }

// Whether `path` is `prefix` followed by one more name. INBOX is the INBOX in any case, also
// at the start of a prefix.
bool directlyBelow(std::string_view path, std::string_view prefix, std::string_view delimiter) {
  // Past this check the path is longer than the prefix, which keeps the substr calls below in
  // range.
  if (prefix.empty() || path.size() <= prefix.size()) return false;
  bool inboxPrefix = prefix.size() >= 5 && lower(prefix.substr(0, 5)) == "inbox";
  bool same = inboxPrefix ? lower(path.substr(0, 5)) == "inbox" && path.substr(5, prefix.size() - 5) == prefix.substr(5)
                          : path.substr(0, prefix.size()) == prefix;
  if (!same) return false;
  // With the prefix "INBOX.", "INBOX.Sent" leaves "Sent" and passes, while "INBOX.Work.Sent"
  // leaves "Work.Sent" and fails. An empty delimiter is tested first because find would match it
  // at once and refuse every path.
  return delimiter.empty() || path.substr(prefix.size()).find(delimiter) == std::string_view::npos;
}

// The prefixes below which folders are the user's own: those of the personal namespaces, each
// ending in its delimiter; without any, the INBOX, where such servers keep every folder.
std::vector<std::string> homePrefixes(const imap::ListData& folder, const std::vector<imap::NamespaceEntry>& personal) {
  std::vector<std::string> out;
  if (personal.empty() && !folder.delimiter.empty()) out.push_back("INBOX" + folder.delimiter);
  for (const auto& space : personal) {
    std::string prefix = space.prefix;
    const std::string& delimiter = space.delimiter.empty() ? folder.delimiter : space.delimiter;
    // A prefix "INBOX" with the delimiter "." becomes "INBOX."; otherwise "INBOX.Sent" would leave
    // ".Sent", and directlyBelow would refuse it for the delimiter in it.
    if (!prefix.empty() && !delimiter.empty() && !prefix.ends_with(delimiter)) prefix += delimiter;
    out.push_back(std::move(prefix));
  }
  return out;
}

// A folder at the top, or directly below a personal prefix, is known by its well-known name.
bool namedAtTheTop(const imap::ListData& folder, const std::vector<imap::NamespaceEntry>& personal) {
  if (parentPath(folder).empty()) return true;
  for (const auto& prefix : homePrefixes(folder, personal))
    if (directlyBelow(folder.name, prefix, folder.delimiter)) return true;
  return false;
}

// The role the folder's special-use attributes give it; a later attribute wins.
std::optional<std::string> specialUseRole(const imap::ListData& folder) {
  std::optional<std::string> role;
  for (const auto& attribute : folder.attributes)
    for (const auto& [name, r] : kSpecialUseRoles)
      if (imap::sameAttribute(attribute, name)) role = std::string(r);
  return role;
}

}  // namespace

std::optional<std::string> mailboxRole(const imap::ListData& folder, const std::vector<imap::NamespaceEntry>& personal,
                                       const std::set<std::string>& marked) {
  std::optional<std::string> role;
  if (isInbox(folder)) role = "inbox";
  // Runs after the INBOX check, so an attribute from the table replaces even "inbox".
  if (auto special = specialUseRole(folder)) role = special;
  if (!role && namedAtTheTop(folder, personal)) {
    // "INBOX.Sent Items" gives the key "sent items" and so the role "sent", unless `marked` holds
    // "sent".
    std::string key = lower(parentPath(folder).empty() ? folder.name : folderName(folder));
    for (const auto& [name, r] : kFolderRoleNames)
      if (key == name && !marked.count(std::string(r))) role = std::string(r);
  }
  return role;
}

std::set<std::string> markedRoles(const std::vector<imap::ListData>& listing,
                                  const std::function<bool(const imap::ListData&)>& holdsMail) {
  std::set<std::string> out;
  for (const auto& folder : listing)
    if (auto role = specialUseRole(folder); role && holdsMail(folder)) out.insert(*role);
  return out;
}

std::string folderName(const imap::ListData& folder) {
  if (isInbox(folder)) return "Inbox";
  if (folder.delimiter.empty()) return folder.name;
  auto at = folder.name.rfind(folder.delimiter);
  if (at == std::string::npos) return folder.name;
  return folder.name.substr(at + folder.delimiter.size());
}

std::string parentPath(const imap::ListData& folder) {
  if (folder.delimiter.empty()) return "";
  auto at = folder.name.rfind(folder.delimiter);
  // A delimiter at the very start leaves no parent, so such a folder counts as top-level.
  if (at == std::string::npos || at == 0) return "";
  return folder.name.substr(0, at);
}

}  // namespace velmora::mailsync
