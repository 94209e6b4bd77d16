#include "core/mime/addresses.hpp"

#include <string>

#include "core/mime/gmime_handles.hpp"
#include "core/mime/header_fields.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

// An address must at least have something on both sides of an "@"; GMime also accepts
// bare words, which would only become unreachable recipients.
bool usableAddress(std::string_view addr) {
  std::size_t at = addr.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < addr.size();
}

void collect(InternetAddressList* list, std::vector<Address>& out, int depth) {
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* entry = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      // Groups do not nest in valid mail; one level is all that is followed.
      if (depth == 0) collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), out, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    if (!addr || !usableAddress(addr)) continue;
    const char* name = internet_address_get_name(entry);
    Address a;
    a.Email = utf8::sanitize(addr);
    a.Name = name && *name ? utf8::sanitize(name) : a.Email;
    out.push_back(std::move(a));
  }
}

}  // namespace

std::vector<Address> parseAddressList(std::string_view value) {
  std::vector<Address> out;
  if (value.empty()) return out;
  gmime::ensureStarted();
  std::string text(value);
  gmime::Ref<InternetAddressList> list{internet_address_list_parse(nullptr, text.c_str())};
  if (list) collect(list.get(), out, 0);
  return out;
}

std::vector<Address> addresses(std::string_view header, std::string_view field) {
  std::optional<std::string> value = headerBlockField(header, field);
  if (!value) return {};
  return parseAddressList(*value);
}

std::vector<Address> addresses(GMimeObject* object, const char* field) {
  std::optional<std::string> value = rawHeaderValue(object, field);
  if (!value) return {};
  return parseAddressList(*value);
}

}  // namespace velmora
