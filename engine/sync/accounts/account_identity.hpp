#pragma once
// How a new account is named and coloured.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora {

// Colours of new accounts, handed out in turn by the number of accounts already stored.
inline constexpr std::array<std::string_view, 6> kAccountColors{
    "oklch(0.5 0.11 160)", "oklch(0.5 0.12 250)", "oklch(0.5 0.12 300)",
    "oklch(0.5 0.1 200)",  "oklch(0.5 0.12 120)", "oklch(0.5 0.12 330)",
};

std::string accountColor(std::size_t storedAccounts);

// "acc-" and 12 random lower-case base32 characters.
Result<std::string> newAccountId();

// The keychain item of a Google Calendar grant of the account.
std::string calendarItem(std::string_view accountId);

}  // namespace velmora
