#include "sync/mailsync/folder_roles.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace velmora::mailsync {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSpecialUseRoles{{
    {"\\Sent", "sent"},
    {"\\Drafts", "drafts"},
    {"\\Trash", "trash"},
    {"\\Junk", "spam"},
    {"\\Archive", "archive"},
    {"\\All", "archive"},
}};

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

}  // namespace

std::optional<std::string> mailboxRole(const imap::ListData& folder) {
  std::optional<std::string> role;
  if (isInbox(folder)) role = "inbox";
  for (const auto& attribute : folder.attributes)
    for (const auto& [name, r] : kSpecialUseRoles)
      if (attribute == name) role = std::string(r);
  if (!role && parentPath(folder).empty()) {
    std::string key = lower(folder.name);
    for (const auto& [name, r] : kFolderRoleNames)
      if (key == name) role = std::string(r);
  }
  return role;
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
  if (at == std::string::npos || at == 0) return "";
  return folder.name.substr(0, at);
}

}  // namespace velmora::mailsync
