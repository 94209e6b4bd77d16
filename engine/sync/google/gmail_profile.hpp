#pragma once
// The Gmail API profile call: the address the user signed in as.
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "sync/google/endpoints.hpp"

namespace velmora {

// A profile is a few dozen bytes; more than this is not one.
inline constexpr std::size_t kProfileAnswerLimit = 16384;

// GET the profile with the access token; the text member "emailAddress" of a 200 answer.
Result<std::string> gmailProfileAddress(const GoogleSettings& settings, const std::string& accessToken,
                                        std::stop_token stop);

// One bare mail address (no display name, no angle brackets, no list) without NUL, 0x01, CR or LF.
bool plainMailAddress(std::string_view text);

// Two addresses written alike but for the case of ASCII letters.
bool sameAddressIgnoringCase(std::string_view a, std::string_view b);

}  // namespace velmora
