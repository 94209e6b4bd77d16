#pragma once
// File checks made before SQLite touches the database: a private real directory, and database
// files that are regular files of mode 0600, never reached through a symbolic link.
#include <string>

#include "core/base/error.hpp"

namespace velmora::storefiles {

// Creates the directory (and parents) with mode 0700 and tightens it to 0700; refuses a symbolic
// link or a non-directory with "mail data must be stored in a real directory".
Status privateDirectory(const std::string& dir);

// Checks the database and its "-wal", "-shm" and "-journal" companions: each that exists must be
// a regular file ("database files must be regular files") and is given mode 0600.
Status checkDatabaseFiles(const std::string& path);

// Refuses an existing database file shorter than one page of `pageSize` bytes, empty included:
// SQLite would take it for a new database and write an empty schema over what is left. A new
// store only appears at its name once its first page is written (see `moveIntoPlace`), so such a
// file is a store that lost its contents (a crash of the file system, a careless tool), not one
// being made. The file is left as it is.
Status refuseCutShort(const std::string& path, long long pageSize);

// Opens the database for reading and writing without following a link, creating it with mode
// 0600 when absent, sets mode 0600 through the handle and closes it. Only before the store's
// connections open: closing the handle drops this process's locks on the file.
Status createDatabaseFile(const std::string& path);

// Removes the database and its "-wal", "-shm" and "-journal" companions where they exist.
Status removeDatabaseFiles(const std::string& path);

// Gives the finished file `from` the name `to` unless `to` exists, and makes the new name durable.
// Gives false, leaving `from` as it is, when `to` already exists.
Result<bool> moveIntoPlace(const std::string& from, const std::string& to);

// The SQLite file URI of the database with the encrypting page store selected.
std::string databaseUri(const std::string& path);

}  // namespace velmora::storefiles
