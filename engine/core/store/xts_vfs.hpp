#pragma once
// The encrypting page store: an SQLite VFS named "xts" over the default unix VFS. Every page of
// the database, every frame (header and page) of its write-ahead log and every page image in a
// rollback journal is encrypted with XTS-AES-256 under the 64-byte key handed over by
// "PRAGMA hexkey='<128 hex digits>'" on the connection, which must be its first statement.
// The tweak is the page number for database pages and for the pages in log frames, the frame
// index for frame headers, and the file offset for journal page images.
//
// - A key is checked against the first page when it is given; a wrong key fails that pragma
//   and nothing in the files is read further or written.
// - Without a key the database cannot be read past its header probe, nor written, and its log
//   and journal cannot be opened (so a wrong or missing key never replays or removes them).
// - Temporary files (temp databases, statement journals, sort spills) are refused: connections
//   keep them in memory (temp_store=MEMORY), and a statement that would spill fails instead of
//   writing clear text to disk.
// - Memory-mapped reads are never offered, so every read passes through decryption.
// - Pages are 4096 bytes; other page sizes are refused.
namespace velmora::xts {

inline constexpr const char* kVfsName = "xts";
inline constexpr int kPageSize = 4096;

// Registers the VFS once per process (not as the default). False when SQLite has no unix VFS.
bool registerVfs();

}  // namespace velmora::xts
