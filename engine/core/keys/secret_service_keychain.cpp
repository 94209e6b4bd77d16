#include "core/keys/secret_service_keychain.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <string>

namespace velmora {

namespace {

const SecretSchema* passwordSchema() {
  static const SecretSchema schema = {
      "dev.velmora.local.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of a GError and turns it into an error value with the operation in front.
Error fromGError(std::string_view operation, GError* error) {
  std::string text = fmt::format("{}: {}", operation, error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return Error{std::move(text)};
}

}  // namespace

Result<std::string> SecretServiceKeychain::read(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  // The lookup unlocks the item's collection when needed (the session may prompt).
  SecretValue* value = secret_password_lookup_binary_sync(passwordSchema(), nullptr, &error, "service", s.c_str(),
                                                          "account", a.c_str(), nullptr);
  if (error) return fail(fromGError("keychain read", error));
  if (!value) return fail(keychainItemMissing());
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string out(bytes, length);
  secret_value_unref(value);
  return out;
}

Status SecretServiceKeychain::write(std::string_view service, std::string_view account, std::string_view value) {
  std::string s(service), a(account);
  std::string label = fmt::format("{} ({})", a, s);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  // Storing with the same attributes replaces the earlier item instead of adding a second one.
  gboolean ok = secret_password_store_binary_sync(passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                  nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  secret_value_unref(secret);
  if (error || !ok) return fail(fromGError("keychain write", error));
  return {};
}

Status SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(passwordSchema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return fail(fromGError("keychain delete", error));
  if (!removed) return fail(keychainItemMissing());
  return {};
}

}  // namespace velmora
