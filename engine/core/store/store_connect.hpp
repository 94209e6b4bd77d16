#pragma once
// The set-up of the store's two connections.
#include <span>
#include <string>

#include "core/base/error.hpp"
#include "core/store/sqlite.hpp"

namespace velmora::storeconn {

// Key first, then the writer's settings: foreign keys, temporary data in memory, WAL, secure delete.
Result<sql::Db> openWriter(const std::string& uri, std::span<const unsigned char> key);
// Makes the writer note every message that loses a server copy, in a table of this connection
// alone, so a prune looks only at those instead of every message of the account. Run after the
// migrations: the notes live in memory and name no table of the stored schema.
Status trackLostCopies(sql::Db& db);

// Key first, then the reader's settings; query-only, temporary data in memory, and an authorizer
// that keeps it away from the full-text table. The connection is pinged (its first page read).
Result<sql::Db> openReader(const std::string& uri, std::span<const unsigned char> key);

// Hands the key to the encrypting page store ("PRAGMA hexkey"); the SQL text is wiped afterwards.
Status applyKey(sql::Db& db, std::span<const unsigned char> key);

}  // namespace velmora::storeconn
