#include "core/mime/addresses.hpp"

#include <string>

#include "core/mime/gmime_guard.hpp"
#include "core/mime/gmime_handles.hpp"
#include "core/mime/header_fields.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

// Only an entry with no address at all is dropped. An address without a domain is kept as
// written: a local sender ("nsb") is still someone the reader needs to see.
bool usableAddress(std::string_view addr) { return !utf8::trimSpace(addr).empty(); }

// The comment that follows `addr` in the raw field, searched from `from` on; the reader
// gives a comment as the name only when the address has a domain, so a local sender written
// "nsb (Nathaniel Borenstein)" would otherwise lose its name.
std::string commentAfter(std::string_view raw, std::string_view addr, std::size_t& from) {
  if (addr.empty()) return {};
  for (std::size_t at = raw.find(addr, from); at != std::string_view::npos; at = raw.find(addr, at + 1)) {
    std::size_t pos = at + addr.size();
    while (pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t')) ++pos;
    if (pos >= raw.size() || raw[pos] != '(') continue;
    std::string comment;
    int depth = 0;
    for (; pos < raw.size(); ++pos) {
      char c = raw[pos];
      if (c == '\\' && pos + 1 < raw.size()) {
        comment.push_back(raw[++pos]);
        continue;
      }
      if (c == '(' && depth++ == 0) continue;
      if (c == ')' && --depth == 0) break;
      comment.push_back(c);
    }
    if (depth != 0) return {};
    from = pos;
    char* decoded = g_mime_utils_header_decode_text(nullptr, comment.c_str());
    std::string name = decoded ? decoded : comment;
    g_free(decoded);
    return std::string(utf8::trimSpace(utf8::sanitize(name)));
  }
  return {};
}

void collect(InternetAddressList* list, std::string_view raw, std::size_t& rawPos, std::vector<Address>& out,
             int depth) {
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* entry = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      // Groups do not nest in valid mail; one level is all that is followed.
      if (depth == 0)
        collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), raw, rawPos, out, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(entry));
    if (!addr || !usableAddress(addr)) continue;
    const char* name = internet_address_get_name(entry);
    Address a;
    a.Email = utf8::sanitize(addr);
    if (name && *name) {
      a.Name = utf8::sanitize(name);
    } else if (a.Email.find('@') == std::string::npos) {
      a.Name = commentAfter(raw, addr, rawPos);
    }
    if (a.Name.empty()) a.Name = a.Email;
    out.push_back(std::move(a));
  }
}

void collect(InternetAddressList* list, std::string_view raw, std::vector<Address>& out) {
  std::size_t rawPos = 0;
  collect(list, raw, rawPos, out, 0);
}

}  // namespace

std::vector<Address> parseAddressList(std::string_view value) {
  std::vector<Address> out;
  if (value.empty()) return out;
  gmime::ensureStarted();
  std::string text = gmimeguard::closedAddressValue(value);
  gmime::Ref<InternetAddressList> list{internet_address_list_parse(nullptr, text.c_str())};
  if (list) collect(list.get(), value, out);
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

std::vector<Address> addresses(GMimeMessage* message, GMimeAddressType type, const char* field) {
  // GMime joins every field of a name into its list; the first field alone is what counts,
  // so only a field that occurs once can take GMime's list as it is.
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  int count = 0;
  for (int i = 0, n = g_mime_header_list_get_count(headers); i < n && count < 2; ++i) {
    const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i));
    if (name && g_ascii_strcasecmp(name, field) == 0) ++count;
  }
  if (count != 1) return addresses(GMIME_OBJECT(message), field);
  std::vector<Address> out;
  std::string raw = rawHeaderValue(GMIME_OBJECT(message), field).value_or(std::string());
  if (InternetAddressList* list = g_mime_message_get_addresses(message, type)) collect(list, raw, out);
  return out;
}

}  // namespace velmora
