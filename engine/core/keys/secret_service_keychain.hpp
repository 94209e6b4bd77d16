#pragma once
// The desktop session's Secret Service (GNOME Keyring and the like) reached through libsecret.
// Items carry two attributes, service and account, and are stored in the default collection.
#include "core/keys/keychain.hpp"

namespace velmora {

class SecretServiceKeychain : public Keychain {
 public:
  Result<std::string> read(std::string_view service, std::string_view account) override;
  Status write(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;
};

}  // namespace velmora
