/*
 * Turns parsed JSON back into address, attachment and server records. Each reader checks the outer
 * shape and hands its members to two helpers, which count a missing or null member as success and
 * leave the field as it was, but fail on a wrong type. A failed read can leave earlier fields
 * already filled in.
 */
#include "core/store/account_mail_records.hpp"

namespace velmora {

namespace {

bool text(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool integer(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // A number such as 993.0 counts as floating point here and is refused, not rounded.
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

}  // namespace

bool fromJSON(const nlohmann::json& j, Address& out) {
  if (j.is_null()) return true;
  return j.is_object() && text(j, "name", out.Name) && text(j, "email", out.Email);
}

bool fromJSON(const nlohmann::json& j, Attachment& out) {
  if (!j.is_object()) return false;
  if (!text(j, "name", out.Name) || !integer(j, "size", out.Size) || !text(j, "type", out.Type) ||
      !text(j, "cid", out.CID) || !text(j, "hash", out.Hash))
    return false;
  auto it = j.find("inline");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.Inline = it->get<bool>();
  }
  return true;
}

bool fromJSON(const nlohmann::json& j, Server& out) {
  if (j.is_null()) return true;
  return j.is_object() && text(j, "host", out.host) && integer(j, "port", out.port) &&
         text(j, "security", out.security);
}

}  // namespace velmora
