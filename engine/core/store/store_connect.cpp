#include "core/store/store_connect.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mime/case_fold.hpp"
#include "core/store/column_json.hpp"

namespace velmora::storeconn {
namespace {

// Each connection is handed to one thread at a time by the store, so SQLite's own per-call
// locking (taken and released on every column read) is pure cost: NOMUTEX drops it.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

bool isSearchTable(const char* name) {
  return name && (std::strcmp(name, "search") == 0 || std::strncmp(name, "search_", 7) == 0);
}

// Only the writer reaches the full-text table: every read or write of it (or of its shadow tables)
// through the reader is refused when the statement is prepared.
int readerAuthorizer(void*, int action, const char* a, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_UPDATE:
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      return isSearchTable(a) ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// casefold(text): the engine's Unicode case folding in SQL, so that a query comparing
// "ignoring letter case" folds exactly as the C++ code does. NULL stays NULL.
void casefoldFunction(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  int length = sqlite3_value_bytes(args[0]);
  std::string folded = foldCase(std::string_view(text ? text : "", text ? static_cast<std::size_t>(length) : 0));
  sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string_view textOf(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// lists_any(list, set): 1 when the JSON text list shares an element with the JSON text list
// `set`, else 0; an error when either is not such a list. A thread list tests its threads'
// folder column against the few folders of a role with it, a string compare per row where a
// lookup in a set of every listed thread would cost a B-tree search. The set is a bound
// parameter, so it is parsed once per statement and kept with it.
void listsAnyFunction(sqlite3_context* context, int, sqlite3_value** args) {
  auto* set = static_cast<std::vector<std::string>*>(sqlite3_get_auxdata(context, 1));
  if (!set) {
    auto parsed = std::make_unique<std::vector<std::string>>();
    if (!columnjson::readTextList(textOf(args[1]), *parsed)) {
      sqlite3_result_error(context, "lists_any: the set is not a JSON list of texts", -1);
      return;
    }
    sqlite3_set_auxdata(context, 1, parsed.release(),
                        [](void* p) { delete static_cast<std::vector<std::string>*>(p); });
    // SQLite frees the data at once when it cannot keep it.
    set = static_cast<std::vector<std::string>*>(sqlite3_get_auxdata(context, 1));
    if (!set) {
      sqlite3_result_error_nomem(context);
      return;
    }
  }
  // Rows are read one at a time on the connection's thread, so one list buffer serves them all.
  thread_local std::vector<std::string> items;
  if (!columnjson::readTextList(textOf(args[0]), items)) {
    sqlite3_result_error(context, "lists_any: the list is not a JSON list of texts", -1);
    return;
  }
  for (const auto& item : items)
    for (const auto& member : *set)
      if (item == member) {
        sqlite3_result_int(context, 1);
        return;
      }
  sqlite3_result_int(context, 0);
}

Status registerFunctions(sql::Db& db) {
  int rc = sqlite3_create_function_v2(db.raw(), "casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, casefoldFunction, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sql::errorOf(db.raw(), rc));
  rc = sqlite3_create_function_v2(db.raw(), "lists_any", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                  nullptr, listsAnyFunction, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sql::errorOf(db.raw(), rc));
  return {};
}

}  // namespace

Status applyKey(sql::Db& db, std::span<const unsigned char> key) {
  static const char* hex = "0123456789abcdef";
  std::string sql = "PRAGMA hexkey='";
  sql.reserve(sql.size() + key.size() * 2 + 2);
  for (unsigned char b : key) {
    sql += hex[b >> 4];
    sql += hex[b & 15];
  }
  sql += "'";
  Status r = db.exec(sql);
  OPENSSL_cleanse(sql.data(), sql.size());
  return r;
}

Result<sql::Db> openWriter(const std::string& uri, std::span<const unsigned char> key) {
  auto db = sql::Db::open(uri, kOpenFlags);
  if (!db) return db;
  if (auto r = applyKey(*db, key); !r) return fail(r.error());
  // The full-text module is built into the system SQLite; a build without it cannot serve search.
  if (!sqlite3_compileoption_used("ENABLE_FTS5")) return fail(Error{"SQLite was built without the FTS5 full-text module"});
  // The log is checkpointed at SQLite's own 1,000 pages, not less often: a tool that opens the
  // store without the key cannot read the log and, closing, may delete it, so what lives only in
  // the log must stay little (the sync also checkpoints after each pass, the engine when it stops).
  // Every commit still reaches the disk before it is acknowledged.
  if (auto r = db->exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; "
                        "PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON; PRAGMA wal_autocheckpoint=1000;");
      !r)
    return fail(r.error());
  if (auto r = registerFunctions(*db); !r) return fail(r.error());
  return db;
}

Status trackLostCopies(sql::Db& db) {
  // A copy is lost when its row is deleted (cascades included), when its row is given to another
  // message, or when an insert or a renumbering replaces the row at its place.
  return db.exec(R"sql(
CREATE TEMP TABLE IF NOT EXISTS prune_candidates (message_id TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TEMP TRIGGER IF NOT EXISTS prune_note_deleted AFTER DELETE ON main.message_locations BEGIN
  INSERT OR IGNORE INTO prune_candidates VALUES (old.message_id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS prune_note_reassigned AFTER UPDATE OF message_id ON main.message_locations
WHEN old.message_id IS NOT new.message_id BEGIN
  INSERT OR IGNORE INTO prune_candidates VALUES (old.message_id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS prune_note_replaced BEFORE INSERT ON main.message_locations BEGIN
  INSERT OR IGNORE INTO prune_candidates SELECT message_id FROM message_locations
   WHERE mailbox_id = new.mailbox_id AND uid = new.uid AND message_id IS NOT new.message_id;
END;
CREATE TEMP TRIGGER IF NOT EXISTS prune_note_renumbered BEFORE UPDATE OF mailbox_id, uid ON main.message_locations
BEGIN
  INSERT OR IGNORE INTO prune_candidates SELECT message_id FROM message_locations
   WHERE mailbox_id = new.mailbox_id AND uid = new.uid AND message_id IS NOT new.message_id;
END;
)sql");
}

Result<sql::Db> openReader(const std::string& uri, std::span<const unsigned char> key) {
  auto db = sql::Db::open(uri, kOpenFlags);
  if (!db) return db;
  if (auto r = applyKey(*db, key); !r) return fail(r.error());
  // temp_store=MEMORY: sorts and temporary tables of the reader never spill to disk either.
  // The reader serves the long lists; a larger page cache keeps their hot pages decrypted
  // between requests instead of reading and decrypting them again every time. 12 MiB holds the
  // thread rows of some 25,000 conversations; for far larger lists a few more megabytes save
  // little, as most of such a list is read again either way, and would only hold memory.
  if (auto r = db->exec("PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; "
                        "PRAGMA query_only=ON; PRAGMA cache_size=-12288;");
      !r)
    return fail(r.error());
  if (int rc = sqlite3_set_authorizer(db->raw(), readerAuthorizer, nullptr); rc != SQLITE_OK)
    return fail(sql::errorOf(db->raw(), rc));
  if (auto r = registerFunctions(*db); !r) return fail(r.error());
  if (auto r = db->exec("SELECT count(*) FROM sqlite_master"); !r) return fail(r.error());
  return db;
}

}  // namespace velmora::storeconn
