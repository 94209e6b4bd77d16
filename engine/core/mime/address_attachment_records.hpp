#pragma once
// The address and attachment records of a parsed message, as the store keeps them and the
// HTTP interface returns them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace velmora {

struct Address {
  std::string Name{};   // display name, or the address itself when the header gives none
  std::string Email{};  // as written, letter case kept

  bool operator==(const Address&) const = default;
};

struct Attachment {
  std::string Name{};
  std::int64_t Size = 0;  // decoded bytes
  std::string Type{};       // media type
  std::string CID{};        // Content-ID without angle brackets and blanks
  std::string Hash{};       // name of the cached contents; set when they are cached
  bool Inline = false;    // the HTML refers to it by its Content-ID

  bool operator==(const Attachment&) const = default;
};

// JSON: {"name","email"}.
void to_json(nlohmann::json& j, const Address& a);
void from_json(const nlohmann::json& j, Address& a);

// JSON: {"name","size","type"} plus "cid" and "hash" when not empty and "inline" when true.
void to_json(nlohmann::json& j, const Attachment& a);
void from_json(const nlohmann::json& j, Attachment& a);

}  // namespace velmora
