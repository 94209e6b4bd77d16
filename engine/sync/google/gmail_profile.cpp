/*
 * Asks Gmail which address an access token belongs to, and checks and compares such addresses. The
 * profile answer is parsed into an optional, then finish() passes the text through
 * plainMailAddress() before using it. For a calendar grant, sameAddressIgnoringCase() then ties it
 * to the chosen account.
 */
#include "sync/google/gmail_profile.hpp"

#include <algorithm>
#include <cctype>

#include "core/json/record.hpp"
#include "core/mime/addresses.hpp"
#include "sync/google/token_endpoint.hpp"

namespace velmora {

namespace {

Status readAddress(const json::Node& n, void* out) {
  if (n.type() != json::Node::Type::Object) return fail(Error{"profile is not an object"});
  // With a repeated "emailAddress" the last text value wins; values of other types are passed
  // over.
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n.memberName(i) == "emailAddress" && n.memberValue(i).type() == json::Node::Type::String)
      *static_cast<std::optional<std::string>*>(out) = n.memberValue(i).string();
  return {};
}

}  // namespace

Result<std::string> gmailProfileAddress(const GoogleSettings& settings, const std::string& accessToken,
                                        std::stop_token stop) {
  web::Client client(googleCallOptions(settings, kProfileAnswerLimit));
  web::Request request;
  request.url = settings.endpoints.profile;
  request.headers = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
  auto answer = client.send(request, std::move(stop));
  if (!answer) return fail(answer.error().also(kGoogleUnreachable));
  if (answer->status != 200) return fail(Error{"profile answered HTTP " + std::to_string(answer->status)});
  if (answer->overLimit) return fail(limitExceeded());
  std::optional<std::string> address;
  if (auto parsed = json::parseOne(answer->body, readAddress, &address); !parsed) return fail(parsed.error());
  // Only a missing member fails here; an empty address gets through and is stopped by
  // plainMailAddress().
  if (!address) return fail(Error{"profile without an address"});
  return *address;
}

bool plainMailAddress(std::string_view text) {
  // The explicit length 4 keeps the leading NUL in the set; without it the view would end there
  // and be empty.
  if (text.empty() || text.find_first_of(std::string_view("\0\x01\r\n", 4)) != std::string_view::npos) return false;
  // A mail address has a local part and a domain, whatever a lenient parser accepts.
  auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  auto parsed = parseAddressList(text);
  // Email must equal the entire input, so anything the parser strips or rewrites is refused.
  return parsed.size() == 1 && parsed[0].Email == text && (parsed[0].Name.empty() || parsed[0].Name == text);
}

bool sameAddressIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace velmora
