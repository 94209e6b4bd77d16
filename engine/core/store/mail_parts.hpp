#pragma once
// The address and attachment records of a message. They are message parsing's
// records; where message parsing is part of the build its definitions are used,
// and these identical ones stand in for them otherwise.
#if __has_include("core/mime/mail_records.hpp")
#include "core/mime/mail_records.hpp"
#else
#include <cstdint>
#include <string>

namespace velmora {

struct Address {
  std::string Name{};   // display name, or the address itself when there is none
  std::string Email{};  // as written, letter case kept

  bool operator==(const Address&) const = default;
};

struct Attachment {
  std::string Name{};
  std::int64_t Size = 0;  // decoded bytes
  std::string Type{};     // media type
  std::string CID{};      // Content-ID without angle brackets and blanks
  std::string Hash{};     // name of the cached contents; set when they are cached
  bool Inline = false;    // the HTML refers to it by its Content-ID

  bool operator==(const Attachment&) const = default;
};

}  // namespace velmora
#endif
