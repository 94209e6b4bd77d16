/*
 * Converts address and attachment records to JSON and back, through overloads that nlohmann::json
 * finds by argument-dependent lookup. Optional attachment fields left out on writing come back as
 * their defaults.
 */
#include "core/mime/address_attachment_records.hpp"

namespace velmora {

void to_json(nlohmann::json& j, const Address& a) { j = nlohmann::json{{"name", a.Name}, {"email", a.Email}}; }

void from_json(const nlohmann::json& j, Address& a) {
  // value() falls back only when the key is absent; a key holding null or another type throws.
  a.Name = j.value("name", std::string());
  a.Email = j.value("email", std::string());
}

void to_json(nlohmann::json& j, const Attachment& a) {
  j = nlohmann::json{{"name", a.Name}, {"size", a.Size}, {"type", a.Type}};
  if (!a.CID.empty()) j["cid"] = a.CID;
  if (!a.Hash.empty()) j["hash"] = a.Hash;
  if (a.Inline) j["inline"] = true;
}

void from_json(const nlohmann::json& j, Attachment& a) {
  a.Name = j.value("name", std::string());
  a.Size = j.value("size", std::int64_t{0});
  a.Type = j.value("type", std::string());
  a.CID = j.value("cid", std::string());
  a.Hash = j.value("hash", std::string());
  a.Inline = j.value("inline", false);
}

}  // namespace velmora
