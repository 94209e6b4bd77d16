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

// Whether the default collection, where the engine keeps its items, is locked. A look-up in a
// locked keyring that cannot be unlocked (no one to ask, or the user said no) finds nothing, so
// "nothing found" is only a missing item when this says no.
bool defaultCollectionLocked() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = collection && secret_collection_get_locked(collection);
  if (collection) g_object_unref(collection);
  if (error) g_error_free(error);
  g_object_unref(service);
  return locked;
}

}  // namespace

Result<std::string> SecretServiceKeychain::read(std::string_view service, std::string_view account) {
  std::string s(service), a(account);
  GError* error = nullptr;
  // The lookup unlocks the item's collection when needed (the session may prompt).
  SecretValue* value = secret_password_lookup_binary_sync(passwordSchema(), nullptr, &error, "service", s.c_str(),
                                                          "account", a.c_str(), nullptr);
  if (error) {
    Error failed = fromGError("keychain read", error);
    if (defaultCollectionLocked()) return fail(failed.also(kKeychainLocked));
    return fail(failed);
  }
  if (!value) return fail(defaultCollectionLocked() ? keychainLocked() : keychainItemMissing());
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
  if (error || !ok) {
    bool locked = error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
    Error failed = fromGError("keychain write", error);
    if (locked || defaultCollectionLocked()) return fail(failed.also(kKeychainLocked));
    return fail(failed);
  }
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
