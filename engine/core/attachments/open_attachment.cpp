/*
 * Gives the user a plain copy of a stored attachment: the store writes it into the folder, the
 * copy is marked with an origin built from the message id, and then it is shown in the file
 * manager. The order matters, because a copy that cannot be marked is deleted before anything
 * reveals it.
 */
#include "core/attachments/open_attachment.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "core/attachments/downloads.hpp"
#include "core/store/store.hpp"

namespace velmora {

std::string originOf(const std::string& messageId) {
  // Cuts at the first slash only, so a slash inside the Message-ID stays and is encoded:
  // "acc/a/b@x" gives "mid:a%2Fb@x".
  auto slash = messageId.find('/');
  std::string_view header = slash == std::string::npos ? std::string_view(messageId)
                                                       : std::string_view(messageId).substr(slash + 1);
  std::string out = "mid:";
  for (unsigned char c : header) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '*' ||
        c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<std::string> openAttachment(Store& store, const std::string& messageId, std::int64_t index) {
  return openAttachment(store, messageId, index, defaultOpenHooks(), downloadsFolder());
}

Result<std::string> openAttachment(Store& store, const std::string& messageId, std::int64_t index, const OpenHooks& hooks,
                      const std::string& folder) {
  auto path = store.SaveAttachment(messageId, index, folder);
  if (!path) return fail(path.error());
  // An unmarked copy would open without the warnings the desktop gives for outside files.
  if (auto marked = hooks.mark(*path, originOf(messageId)); !marked) {
    ::unlink(path->c_str());
    return fail(problem(kMarkFailedSentence));
  }
  // A failed reveal is reported as an error, but the marked copy stays in the folder.
  if (auto revealed = hooks.reveal(*path); !revealed) return fail(revealed.error());
  return std::filesystem::path(*path).filename().string();
}

}  // namespace velmora
