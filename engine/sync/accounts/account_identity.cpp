/*
 * Derives the colour, id and calendar keychain item of an account; of these, only making an id can
 * fail.
 */
#include "sync/accounts/account_identity.hpp"

#include <cctype>

#include "core/random/random.hpp"

namespace velmora {

std::string accountColor(std::size_t storedAccounts) {
  // The remainder keeps the index in range: with six colours, 7 stored accounts give index 1.
  return std::string(kAccountColors[storedAccounts % kAccountColors.size()]);
}

Result<std::string> newAccountId() {
  auto text = randomBase32(26);
  if (!text) return fail(text.error());
  std::string id = "acc-";
  for (char c : text->substr(0, 12)) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string calendarItem(std::string_view accountId) { return "calendar:" + std::string(accountId); }

}  // namespace velmora
