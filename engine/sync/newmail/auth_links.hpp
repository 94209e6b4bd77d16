#pragma once
// Sign-in links in new mail. Many services send a mail whose one real job is a button (sign in,
// verify your address, reset your password). When exactly one such link stands in a new
// message's HTML, the new-mail notice carries it, but only after it has been checked to be a
// plain https address on a public DNS name that cannot redirect elsewhere or run script. When
// in doubt there is no link: every function here gives none rather than an error.
#include <optional>
#include <string>
#include <string_view>

#include "core/events/new_mail.hpp"

namespace velmora {

// The one sign-in link of the HTML body, or none (also for an empty body, and when two
// anchors qualify, even with the same address).
std::optional<AuthLink> extractAuthActionLink(std::string_view html);

// The text a reader sees inside an anchor: scripts, styles and tags dropped, character
// references decoded, white space collapsed and trimmed.
std::string visibleAnchorText(std::string_view innerHtml);

// The checked, normalised form of an href, or none.
std::optional<AuthLink> safeAuthURL(std::string_view href);

// A lower-case host made of DNS labels of a-z, 0-9 and "-", with at least one dot.
bool asciiDNSName(std::string_view host);

}  // namespace velmora
