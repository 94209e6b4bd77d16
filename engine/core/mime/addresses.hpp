#pragma once
// Address header fields (From, To, Cc) as lists of name and address.
#include <gmime/gmime.h>

#include <string_view>
#include <vector>

#include "core/mime/address_attachment_records.hpp"

namespace velmora {

// The addresses of one field of a header section (the message's header as text). Groups
// give their members; an entry without a usable address is left out; a missing field or
// one that does not parse gives an empty list. Names have their encoded words decoded.
std::vector<Address> addresses(std::string_view header, std::string_view field);

// The same over a parsed GMime object's header.
std::vector<Address> addresses(GMimeObject* object, const char* field);

// The same over a parsed message, reusing the list GMime already parsed when the field
// occurs once (`type` names that field to GMime).
std::vector<Address> addresses(GMimeMessage* message, GMimeAddressType type, const char* field);

// The addresses of a field value (already unfolded).
std::vector<Address> parseAddressList(std::string_view value);

}  // namespace velmora
