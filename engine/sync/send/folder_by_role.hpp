#pragma once
// An account's server folder of a role (sent, drafts, ...): the first with a server path, in
// position order, with the UIDVALIDITY the store knows for it. The folder pass gives a role by
// name only where the server marks no folder with it, so a marked folder is the one found.
#include <cstdint>
#include <string>

#include "core/base/error.hpp"

namespace velmora {

class Store;

struct RoleFolder {
  std::string mailboxId;
  std::string path;
  std::uint32_t uidValidity = 0;
};

// Not found when the account has no such folder.
Result<RoleFolder> folderByRole(Store& store, const std::string& accountId, const std::string& role);

// The UIDVALIDITY the store knows for a mailbox (0 when unknown); not found for no such mailbox.
Result<std::uint32_t> storedUidValidity(Store& store, const std::string& mailboxId);

}  // namespace velmora
