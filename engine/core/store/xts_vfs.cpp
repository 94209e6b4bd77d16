#include "core/store/xts_vfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <openssl/crypto.h>

#include "core/store/xts_cipher.hpp"

namespace velmora::xts {
namespace {

constexpr int kWalHeader = 32;
constexpr int kFrameHeader = 24;
constexpr int kFrame = kFrameHeader + kPageSize;
// Frames of one transaction gathered before they go to disk in one write: as many as fit in the
// 128 KiB that SQLite's own file layer writes at most in one call.
constexpr int kGatheredFrames = 131071 / kFrame;
constexpr unsigned char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                      'o', 'r', 'm', 'a', 't', ' ', '3', 0};

enum class Role { db, wal, journal };

struct File {
  sqlite3_file base;  // must come first: SQLite sees this struct as its sqlite3_file
  sqlite3_file* real;
  const char* name;  // valid until close (SQLite keeps it)
  Role role;
  bool keyed;
  unsigned char key[64];
  Cipher* cipher;
  unsigned char* scratch;  // one frame (header and page); reused, never allocated per page
  File* db;                // a log's database file, whose checkpoint state it shares

  // Database file: between the checkpoint's start and end notices, log pages are copied into
  // the database unchanged. A log page is encrypted exactly as the database page it holds, so
  // the copy moves ciphertext: the page read out of the log is kept here and written as it is
  // when the very same bytes come back to be written.
  bool inCheckpoint;
  bool rawPending;
  unsigned char* rawCopy;

  // Log file: the page number of the frame header written last, for the page that follows it.
  sqlite3_int64 lastHeaderFrame;
  std::uint32_t lastHeaderPgno;
  // Log file: a frame header, already encrypted in scratch[0..24), held back to go to disk in one
  // write with the page that SQLite always writes right after it. Any other use of the file
  // writes it first.
  bool headerHeld;
  sqlite3_int64 headerOffset;
  // Log file: whether the held header ends a transaction (its commit size is set).
  bool headerCommits;
  // Log file: whole frames, encrypted, that follow one another on disk from gatheredOffset,
  // written in one system call when the transaction's last frame is in, when the buffer is
  // full, and before any other use of the file. A commit is on disk before SQLite publishes it
  // to other connections, whatever the sync setting.
  unsigned char* gathered;
  int gatheredLen;
  sqlite3_int64 gatheredOffset;
};

sqlite3_vfs* g_unix = nullptr;
sqlite3_vfs g_vfs;
extern const sqlite3_io_methods kMethods;

// Log layout: a clear 32-byte header (format, page size, salts; nothing derived from content),
// then frames of a 24-byte header (page number, commit size, salts, checksums over content),
// encrypted with the frame index as tweak, and the page, encrypted as that database page.
sqlite3_int64 frameStart(sqlite3_int64 f) { return kWalHeader + f * kFrame; }

// On disk the log header's format version (bytes 4..7) holds a mark of this store instead of
// SQLite's own number. Plain SQLite then refuses the log as one it cannot read, and so never
// treats it as empty and deletes it; this store translates the mark back on every read.
constexpr unsigned char kSqliteWalVersion[4] = {0x00, 0x2D, 0xE2, 0x18};  // 3007000
constexpr unsigned char kStoreWalVersion[4] = {'x', 't', 's', '1'};

// Replaces `from` by `to` in the bytes of [off, off+amt) that fall on the version field, when all
// four of them are there and hold `from`.
void swapWalVersion(unsigned char* buf, int amt, sqlite3_int64 off, const unsigned char* from, const unsigned char* to) {
  if (off > 4 || off + amt < 8) return;
  unsigned char* v = buf + (4 - off);
  if (std::memcmp(v, from, 4) == 0) std::memcpy(v, to, 4);
}

std::uint32_t be32(const unsigned char* b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

// A stretch of the file that is encrypted as one piece (or left clear).
struct Unit {
  sqlite3_int64 start;
  int len;
  enum Kind { clear, dbPage, frameHeader, framePage } kind;
  std::uint64_t index;  // page number, or frame index
};

Unit unitAt(Role role, sqlite3_int64 off) {
  if (role == Role::db) {
    sqlite3_int64 n = off / kPageSize;
    return {n * kPageSize, kPageSize, Unit::dbPage, static_cast<std::uint64_t>(n + 1)};
  }
  if (off < kWalHeader) return {0, kWalHeader, Unit::clear, 0};
  sqlite3_int64 f = (off - kWalHeader) / kFrame;
  if ((off - kWalHeader) % kFrame < kFrameHeader)
    return {frameStart(f), kFrameHeader, Unit::frameHeader, static_cast<std::uint64_t>(f)};
  return {frameStart(f) + kFrameHeader, kPageSize, Unit::framePage, static_cast<std::uint64_t>(f)};
}

// A journal record is page number (4 bytes), page image, checksum (4 bytes) after a header padded
// to the sector size, so page images are exactly the page-sized accesses at offsets of 4 mod 8;
// headers and record framing never are.
bool isJournalPage(sqlite3_int64 off, int amt) { return amt == kPageSize && off % 8 == 4; }

int rawRead(File* p, void* buf, int amt, sqlite3_int64 off) {
  return p->real->pMethods->xRead(p->real, buf, amt, off);
}
int rawWrite(File* p, const void* buf, int amt, sqlite3_int64 off) {
  return p->real->pMethods->xWrite(p->real, buf, amt, off);
}
sqlite3_int64 rawSize(File* p) {
  sqlite3_int64 size = 0;
  if (p->real->pMethods->xFileSize(p->real, &size) != SQLITE_OK) return -1;
  return size;
}

// What failed to be written stays gathered: the next use of the file tries it again and fails
// the same way, so a lost write can never pass unnoticed (a failed notice does not count).
int flushGathered(File* p) {
  if (p->gatheredLen == 0) return SQLITE_OK;
  int rc = rawWrite(p, p->gathered, p->gatheredLen, p->gatheredOffset);
  if (rc == SQLITE_OK) p->gatheredLen = 0;
  return rc;
}

// Writes whatever is held back, in file order: gathered frames, then a lone frame header.
int flushHeader(File* p) {
  if (int rc = flushGathered(p); rc != SQLITE_OK) return rc;
  if (!p->headerHeld) return SQLITE_OK;
  p->headerHeld = false;
  return rawWrite(p, p->scratch, kFrameHeader, p->headerOffset);
}

// A log page whose header is held: the whole frame joins the gathered ones when it follows them
// (else they go first), or goes straight to disk when no buffer could be had.
int writeFrame(File* p, const unsigned char* page) {
  if (p->lastHeaderPgno == 0) return SQLITE_IOERR_WRITE;
  if (!p->gathered) p->gathered = static_cast<unsigned char*>(sqlite3_malloc(kGatheredFrames * kFrame));
  if (!p->gathered) {
    if (!p->cipher->encrypt(UnitKind::dbPage, p->lastHeaderPgno, page, p->scratch + kFrameHeader, kPageSize))
      return SQLITE_IOERR_WRITE;
    return rawWrite(p, p->scratch, kFrame, p->headerOffset);
  }
  bool fits =
      p->gatheredOffset + p->gatheredLen == p->headerOffset && p->gatheredLen + kFrame <= kGatheredFrames * kFrame;
  if (p->gatheredLen > 0 && !fits)
    if (int rc = flushGathered(p); rc != SQLITE_OK) return rc;
  if (p->gatheredLen == 0) p->gatheredOffset = p->headerOffset;
  unsigned char* frame = p->gathered + p->gatheredLen;
  std::memcpy(frame, p->scratch, kFrameHeader);
  if (!p->cipher->encrypt(UnitKind::dbPage, p->lastHeaderPgno, page, frame + kFrameHeader, kPageSize))
    return SQLITE_IOERR_WRITE;
  p->gatheredLen += kFrame;
  if (p->headerCommits || p->gatheredLen + kFrame > kGatheredFrames * kFrame) return flushGathered(p);
  return SQLITE_OK;
}

int xClose(sqlite3_file* f) {
  auto* p = reinterpret_cast<File*>(f);
  int frc = flushHeader(p);
  int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
  if (rc == SQLITE_OK) rc = frc;
  delete p->cipher;
  sqlite3_free(p->scratch);
  sqlite3_free(p->rawCopy);
  sqlite3_free(p->gathered);
  OPENSSL_cleanse(p->key, sizeof p->key);
  p->cipher = nullptr;
  p->scratch = nullptr;
  p->rawCopy = nullptr;
  p->gathered = nullptr;
  return rc;
}

// The page number stored in a frame's header on disk; 0 when it cannot be read.
std::uint32_t storedPgno(File* p, sqlite3_int64 f) {
  unsigned char hdr[kFrameHeader];
  if (rawRead(p, hdr, kFrameHeader, frameStart(f)) != SQLITE_OK) return 0;
  if (!p->cipher->decrypt(UnitKind::walFrameHeader, static_cast<std::uint64_t>(f), hdr, hdr, kFrameHeader)) return 0;
  return be32(hdr);
}

// How one unit is enciphered: its kind and tweak. A log page takes the tweak of its database page,
// known from its frame header: read in this same request, written last by this connection (only
// when writing: the log's write lock then guarantees it is current), or read from disk.
bool tweakOf(File* p, const Unit& u, std::int64_t knownFrame, std::uint32_t knownPgno, bool writing, UnitKind& kind,
             std::uint64_t& index) {
  switch (u.kind) {
    case Unit::clear:
      return false;
    case Unit::dbPage:
      kind = UnitKind::dbPage;
      index = u.index;
      return true;
    case Unit::frameHeader:
      kind = UnitKind::walFrameHeader;
      index = u.index;
      return true;
    case Unit::framePage: {
      auto f = static_cast<std::int64_t>(u.index);
      std::uint32_t pgno = f == knownFrame                       ? knownPgno
                           : writing && f == p->lastHeaderFrame ? p->lastHeaderPgno
                                                                : storedPgno(p, f);
      kind = UnitKind::dbPage;
      index = pgno;
      return true;
    }
  }
  return false;
}

// Decrypts whatever the request covers, unit by unit; units past the end of the file read as zeros.
int readUnits(File* p, unsigned char* buf, int amt, sqlite3_int64 off, int rc) {
  sqlite3_int64 size = rc == SQLITE_IOERR_SHORT_READ ? rawSize(p) : -1;
  sqlite3_int64 end = off + amt;
  std::int64_t knownFrame = -1;
  std::uint32_t knownPgno = 0;
  for (sqlite3_int64 pos = off; pos < end;) {
    Unit u = unitAt(p->role, pos);
    sqlite3_int64 uend = u.start + u.len;
    sqlite3_int64 stop = uend < end ? uend : end;
    unsigned char* dst = buf + (pos - off);
    size_t n = static_cast<size_t>(stop - pos);
    UnitKind kind{};
    std::uint64_t index = 0;
    if (u.kind == Unit::clear) {
      // Left as read.
    } else if (size >= 0 && uend > size) {
      // Past the end of the file (or a torn last unit): SQLite expects zeros there.
      std::memset(dst, 0, n);
    } else {
      if (!tweakOf(p, u, knownFrame, knownPgno, false, kind, index) || (u.kind == Unit::framePage && index == 0))
        return SQLITE_IOERR_READ;
      unsigned char* plain = dst;
      if (u.start < off || uend > end) {
        int rrc = rawRead(p, p->scratch, u.len, u.start);
        if (rrc != SQLITE_OK) return rrc == SQLITE_IOERR_SHORT_READ ? (std::memset(dst, 0, n), SQLITE_OK) : rrc;
        plain = p->scratch;
      }
      if (!p->cipher->decrypt(kind, index, plain, plain, u.len)) return SQLITE_IOERR_READ;
      if (u.kind == Unit::frameHeader) {
        knownFrame = static_cast<std::int64_t>(u.index);
        knownPgno = be32(plain);
      }
      if (plain != dst) std::memcpy(dst, plain + (pos - u.start), n);
    }
    pos = stop;
  }
  return rc;
}

int xRead(sqlite3_file* f, void* out, int amt, sqlite3_int64 off) {
  auto* p = reinterpret_cast<File*>(f);
  auto* buf = static_cast<unsigned char*>(out);
  if (!p->keyed) {
    // Only the header probe SQLite makes when it opens a connection, before the key pragma, is
    // answered (with zeros: SQLite then assumes the default page size). Anything else is refused.
    if (p->role == Role::db && off + amt <= kPageSize && amt < kPageSize) {
      std::memset(buf, 0, static_cast<size_t>(amt));
      return SQLITE_OK;
    }
    return SQLITE_NOTADB;
  }
  if (int frc = flushHeader(p); frc != SQLITE_OK) return frc;
  if (p->role == Role::journal) {
    int rc = rawRead(p, buf, amt, off);
    if (rc == SQLITE_OK && isJournalPage(off, amt) &&
        !p->cipher->decrypt(UnitKind::journalPage, static_cast<std::uint64_t>(off), buf, buf, amt))
      return SQLITE_IOERR_READ;
    return rc;
  }
  if (p->role == Role::wal && amt == kPageSize && off >= kWalHeader + kFrameHeader &&
      (off - kWalHeader) % kFrame == kFrameHeader) {
    sqlite3_int64 frame = (off - kWalHeader) / kFrame;
    File* db = p->db;
    if (db->inCheckpoint) {
      // A checkpoint copy: hand out the ciphertext, to be written into the database unchanged.
      db->rawPending = false;
      int rc = rawRead(p, buf, amt, off);
      if (rc == SQLITE_OK && db->rawCopy) {
        std::memcpy(db->rawCopy, buf, kPageSize);
        db->rawPending = true;
        return rc;
      }
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
      return readUnits(p, buf, amt, off, rc);
    }
    // One read of header and page: the header names the page, whose tweak decrypts it.
    int rc = rawRead(p, p->scratch, kFrame, frameStart(frame));
    if (rc == SQLITE_OK) {
      if (!p->cipher->decrypt(UnitKind::walFrameHeader, static_cast<std::uint64_t>(frame), p->scratch, p->scratch,
                              kFrameHeader))
        return SQLITE_IOERR_READ;
      std::uint32_t pgno = be32(p->scratch);
      if (pgno == 0 || !p->cipher->decrypt(UnitKind::dbPage, pgno, p->scratch + kFrameHeader, buf, kPageSize))
        return SQLITE_IOERR_READ;
      return SQLITE_OK;
    }
    if (rc != SQLITE_IOERR_SHORT_READ) return rc;
  }
  int rc = rawRead(p, buf, amt, off);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  if (p->role == Role::wal) swapWalVersion(buf, amt, off, kStoreWalVersion, kSqliteWalVersion);
  return readUnits(p, buf, amt, off, rc);
}

int xWrite(sqlite3_file* f, const void* in, int amt, sqlite3_int64 off) {
  auto* p = reinterpret_cast<File*>(f);
  auto* buf = static_cast<const unsigned char*>(in);
  if (!p->keyed) return SQLITE_IOERR_WRITE;
  if (p->role == Role::journal) {
    if (!isJournalPage(off, amt)) return rawWrite(p, buf, amt, off);
    if (!p->cipher->encrypt(UnitKind::journalPage, static_cast<std::uint64_t>(off), buf, p->scratch, amt))
      return SQLITE_IOERR_WRITE;
    return rawWrite(p, p->scratch, amt, off);
  }
  if (p->role == Role::wal) {
    bool frameHeader = amt == kFrameHeader && off >= kWalHeader && (off - kWalHeader) % kFrame == 0;
    bool heldPage = p->headerHeld && amt == kPageSize && off == p->headerOffset + kFrameHeader;
    // The next frame's header, right behind the gathered frames, keeps them gathered.
    bool extendsGathered =
        frameHeader && !p->headerHeld && p->gatheredLen > 0 && p->gatheredOffset + p->gatheredLen == off;
    if (!heldPage && !extendsGathered) {
      if (int frc = flushHeader(p); frc != SQLITE_OK) return frc;
    }
    if (frameHeader) {
      auto frame = (off - kWalHeader) / kFrame;
      if (!p->cipher->encrypt(UnitKind::walFrameHeader, static_cast<std::uint64_t>(frame), buf, p->scratch, amt))
        return SQLITE_IOERR_WRITE;
      p->lastHeaderFrame = frame;
      p->lastHeaderPgno = be32(buf);
      p->headerCommits = be32(buf + 4) != 0;
      p->headerHeld = true;
      p->headerOffset = off;
      return SQLITE_OK;
    }
    if (heldPage) {
      p->headerHeld = false;
      return writeFrame(p, buf);
    }
  }
  if (p->role == Role::db && p->rawPending) {
    // The checkpoint writes back the page it just read from the log: already ciphertext, as long
    // as not a byte has changed.
    p->rawPending = false;
    if (amt == kPageSize && off % kPageSize == 0 && std::memcmp(buf, p->rawCopy, kPageSize) == 0)
      return rawWrite(p, buf, amt, off);
  }
  sqlite3_int64 end = off + amt;
  for (sqlite3_int64 pos = off; pos < end;) {
    Unit u = unitAt(p->role, pos);
    sqlite3_int64 uend = u.start + u.len;
    sqlite3_int64 stop = uend < end ? uend : end;
    const unsigned char* src = buf + (pos - off);
    int n = static_cast<int>(stop - pos);
    int rc;
    UnitKind kind{};
    std::uint64_t index = 0;
    if (u.kind == Unit::clear) {
      unsigned char header[kWalHeader];
      std::memcpy(header, src, static_cast<size_t>(n));
      swapWalVersion(header, n, pos, kSqliteWalVersion, kStoreWalVersion);
      rc = rawWrite(p, header, n, pos);
    } else if (u.start >= off && uend <= end) {
      if (u.kind == Unit::frameHeader) {
        p->lastHeaderFrame = static_cast<std::int64_t>(u.index);
        p->lastHeaderPgno = be32(src);
      }
      if (!tweakOf(p, u, -1, 0, true, kind, index) || (u.kind == Unit::framePage && index == 0) ||
          !p->cipher->encrypt(kind, index, src, p->scratch, u.len))
        return SQLITE_IOERR_WRITE;
      rc = rawWrite(p, p->scratch, u.len, u.start);
    } else {
      // Part of a unit: read, decrypt, patch, encrypt, write the whole unit back. A unit not yet
      // wholly on disk counts as zeros.
      if (!tweakOf(p, u, -1, 0, true, kind, index)) return SQLITE_IOERR_WRITE;
      int rrc = rawRead(p, p->scratch, u.len, u.start);
      if (rrc == SQLITE_IOERR_SHORT_READ) {
        std::memset(p->scratch, 0, static_cast<size_t>(u.len));
      } else if (rrc != SQLITE_OK) {
        return rrc;
      } else if (!p->cipher->decrypt(kind, index, p->scratch, p->scratch, u.len)) {
        return SQLITE_IOERR_WRITE;
      }
      std::memcpy(p->scratch + (pos - u.start), src, static_cast<size_t>(n));
      if (u.kind == Unit::frameHeader) {
        p->lastHeaderFrame = static_cast<std::int64_t>(u.index);
        p->lastHeaderPgno = be32(p->scratch);
      }
      if ((u.kind == Unit::framePage && index == 0) || !p->cipher->encrypt(kind, index, p->scratch, p->scratch, u.len))
        return SQLITE_IOERR_WRITE;
      rc = rawWrite(p, p->scratch, u.len, u.start);
    }
    if (rc != SQLITE_OK) return rc;
    pos = stop;
  }
  return SQLITE_OK;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* p = reinterpret_cast<File*>(f);
  if (int frc = flushHeader(p); frc != SQLITE_OK) return frc;
  return p->real->pMethods->xTruncate(p->real, size);
}
int xSync(sqlite3_file* f, int flags) {
  auto* p = reinterpret_cast<File*>(f);
  if (int frc = flushHeader(p); frc != SQLITE_OK) return frc;
  return p->real->pMethods->xSync(p->real, flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  auto* p = reinterpret_cast<File*>(f);
  if (int frc = flushHeader(p); frc != SQLITE_OK) return frc;
  return p->real->pMethods->xFileSize(p->real, size);
}
int xLock(sqlite3_file* f, int level) {
  auto* p = reinterpret_cast<File*>(f);
  return p->real->pMethods->xLock(p->real, level);
}
int xUnlock(sqlite3_file* f, int level) {
  auto* p = reinterpret_cast<File*>(f);
  return p->real->pMethods->xUnlock(p->real, level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  auto* p = reinterpret_cast<File*>(f);
  return p->real->pMethods->xCheckReservedLock(p->real, out);
}

bool hexNibble(char c, unsigned char& v) {
  if (c >= '0' && c <= '9') v = static_cast<unsigned char>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<unsigned char>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<unsigned char>(c - 'A' + 10);
  else return false;
  return true;
}

// Parses the key, checks it against the first page and installs it. The error text never holds
// any part of the key.
int setKey(File* p, const char* hex, char** message) {
  auto refuse = [&](const char* text, int rc) {
    *message = sqlite3_mprintf("%s", text);
    return rc;
  };
  unsigned char key[64];
  if (!hex || std::strlen(hex) != 128) return refuse("the storage key must be 128 hexadecimal digits", SQLITE_ERROR);
  for (int i = 0; i < 64; ++i) {
    unsigned char hi, lo;
    if (!hexNibble(hex[2 * i], hi) || !hexNibble(hex[2 * i + 1], lo)) {
      OPENSSL_cleanse(key, sizeof key);
      return refuse("the storage key must be 128 hexadecimal digits", SQLITE_ERROR);
    }
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (p->keyed) {
    bool same = CRYPTO_memcmp(key, p->key, sizeof key) == 0;
    OPENSSL_cleanse(key, sizeof key);
    return same ? SQLITE_OK : refuse("the storage key cannot be changed on an open connection", SQLITE_ERROR);
  }
  auto* cipher = new (std::nothrow) Cipher();
  if (!cipher || !cipher->setKey(key)) {
    delete cipher;
    OPENSSL_cleanse(key, sizeof key);
    return refuse("the storage key was refused by the cipher", SQLITE_ERROR);
  }
  int rc = rawRead(p, p->scratch, kPageSize, 0);
  if (rc == SQLITE_OK) {
    cipher->decrypt(UnitKind::dbPage, 1, p->scratch, p->scratch, kPageSize);
    bool match = std::memcmp(p->scratch, kMagic, sizeof kMagic) == 0;
    OPENSSL_cleanse(p->scratch, kPageSize);
    if (!match) {
      delete cipher;
      OPENSSL_cleanse(key, sizeof key);
      return refuse("the storage key does not open this database", SQLITE_NOTADB);
    }
  } else if (rc == SQLITE_IOERR_SHORT_READ) {
    // A new, empty database is fine. A file holding less than one page, or an empty one with a
    // log beside it, cannot be checked against the key, so it is not touched.
    bool walExists = false;
    std::string wal = std::string(p->name) + "-wal";
    struct stat st{};
    if (lstat(wal.c_str(), &st) == 0 && st.st_size > 0) walExists = true;
    if (rawSize(p) != 0 || walExists) {
      delete cipher;
      OPENSSL_cleanse(key, sizeof key);
      return refuse("the database is damaged: its first page is missing", SQLITE_CORRUPT);
    }
  } else {
    delete cipher;
    OPENSSL_cleanse(key, sizeof key);
    return rc;
  }
  std::memcpy(p->key, key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  p->cipher = cipher;
  p->keyed = true;
  return SQLITE_OK;
}

int xFileControl(sqlite3_file* f, int op, void* arg) {
  auto* p = reinterpret_cast<File*>(f);
  if (int frc = flushHeader(p); frc != SQLITE_OK) return frc;
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    // Mapped pages would bypass decryption.
    if (arg) *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  if ((op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE) && p->role == Role::db) {
    p->inCheckpoint = op == SQLITE_FCNTL_CKPT_START;
    p->rawPending = false;
  }
  if (op == SQLITE_FCNTL_PRAGMA && p->role == Role::db) {
    auto** args = static_cast<char**>(arg);
    const char* name = args[1];
    const char* value = args[2];
    if (sqlite3_stricmp(name, "hexkey") == 0) return setKey(p, value, &args[0]);
    if (sqlite3_stricmp(name, "key") == 0 || sqlite3_stricmp(name, "rekey") == 0 ||
        sqlite3_stricmp(name, "hexrekey") == 0) {
      args[0] = sqlite3_mprintf("only hexkey is supported by the encrypted store");
      return SQLITE_ERROR;
    }
    if (value && sqlite3_stricmp(name, "page_size") == 0 && std::strtol(value, nullptr, 10) != kPageSize) {
      args[0] = sqlite3_mprintf("the encrypted store uses %d-byte pages", kPageSize);
      return SQLITE_ERROR;
    }
    if (value && sqlite3_stricmp(name, "journal_mode") == 0 && sqlite3_stricmp(value, "wal") != 0) {
      args[0] = sqlite3_mprintf("the encrypted store runs in WAL mode only");
      return SQLITE_ERROR;
    }
  }
  return p->real->pMethods->xFileControl(p->real, op, arg);
}

int xSectorSize(sqlite3_file* f) {
  auto* p = reinterpret_cast<File*>(f);
  return p->real->pMethods->xSectorSize(p->real);
}
int xDeviceCharacteristics(sqlite3_file* f) {
  auto* p = reinterpret_cast<File*>(f);
  // Whole units are rewritten on every change, so never promise atomic sub-page writes.
  int dc = p->real->pMethods->xDeviceCharacteristics(p->real);
  return dc & ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K |
                SQLITE_IOCAP_ATOMIC2K | SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K |
                SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K | SQLITE_IOCAP_ATOMIC64K |
                SQLITE_IOCAP_BATCH_ATOMIC);
}
// The shared-memory file holds only the log's index (frame and page numbers, salts), never page
// content, so it is passed through.
int xShmMap(sqlite3_file* f, int pg, int pgsz, int extend, void volatile** pp) {
  auto* p = reinterpret_cast<File*>(f);
  return p->real->pMethods->xShmMap(p->real, pg, pgsz, extend, pp);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  auto* p = reinterpret_cast<File*>(f);
  return p->real->pMethods->xShmLock(p->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
  auto* p = reinterpret_cast<File*>(f);
  p->real->pMethods->xShmBarrier(p->real);
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  auto* p = reinterpret_cast<File*>(f);
  return p->real->pMethods->xShmUnmap(p->real, deleteFlag);
}

// Version 2: no xFetch/xUnfetch, so SQLite never reads pages through a memory map.
const sqlite3_io_methods kMethods = {
    2,     xClose,      xRead,       xWrite,      xTruncate,     xSync,
    xFileSize, xLock,   xUnlock,     xCheckReservedLock, xFileControl, xSectorSize,
    xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, nullptr, nullptr};

constexpr int kRefusedKinds = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                              SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUPER_JOURNAL;

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* p = reinterpret_cast<File*>(f);
  std::memset(p, 0, sizeof *p);
  // Temporary files would hold clear pages; connections keep them in memory instead.
  if (!name || (flags & kRefusedKinds) || (flags & SQLITE_OPEN_DELETEONCLOSE)) return SQLITE_CANTOPEN;
  Role role;
  if (flags & SQLITE_OPEN_MAIN_DB) role = Role::db;
  else if (flags & SQLITE_OPEN_WAL) role = Role::wal;
  else if (flags & SQLITE_OPEN_MAIN_JOURNAL) role = Role::journal;
  else return SQLITE_CANTOPEN;

  File* main = nullptr;
  if (role != Role::db) {
    // A log or journal opens only under a connection whose key was checked; otherwise a wrong
    // key could replay, checkpoint or delete it.
    auto* mf = reinterpret_cast<File*>(sqlite3_database_file_object(name));
    if (!mf || mf->base.pMethods != &kMethods || !mf->keyed) return SQLITE_CANTOPEN;
    main = mf;
  }
  struct stat st{};
  if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) return SQLITE_CANTOPEN;

  p->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + ((sizeof(File) + 7) & ~size_t{7}));
  p->scratch = static_cast<unsigned char*>(sqlite3_malloc(kFrame));
  p->rawCopy = role == Role::db ? static_cast<unsigned char*>(sqlite3_malloc(kPageSize)) : nullptr;
  p->lastHeaderFrame = -1;
  if (!p->scratch || (role == Role::db && !p->rawCopy)) {
    sqlite3_free(p->scratch);
    sqlite3_free(p->rawCopy);
    return SQLITE_NOMEM;
  }
  if (main) {
    p->cipher = new (std::nothrow) Cipher();
    if (!p->cipher || !p->cipher->setKey(main->key)) {
      delete p->cipher;
      sqlite3_free(p->scratch);
      p->cipher = nullptr;
      p->scratch = nullptr;
      return SQLITE_CANTOPEN;
    }
    std::memcpy(p->key, main->key, sizeof p->key);
    p->keyed = true;
    p->db = main;
  }
  int rc = g_unix->xOpen(g_unix, name, p->real, flags | SQLITE_OPEN_NOFOLLOW, outFlags);
  if (rc != SQLITE_OK) {
    delete p->cipher;
    sqlite3_free(p->scratch);
    sqlite3_free(p->rawCopy);
    OPENSSL_cleanse(p->key, sizeof p->key);
    p->cipher = nullptr;
    return rc;
  }
  p->name = name;
  p->role = role;
  p->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return g_unix->xDelete(g_unix, name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_unix->xAccess(g_unix, name, flags, out);
}
// A symbolic link in place of a database file is refused; links among the directories above it
// (a linked home directory, say) are not this store's concern and are followed.
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  int rc = g_unix->xFullPathname(g_unix, name, n, out);
  if (rc != SQLITE_OK_SYMLINK) return rc;
  struct stat st{};
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) return SQLITE_CANTOPEN_SYMLINK;
  return SQLITE_OK;
}
void* xDlOpen(sqlite3_vfs*, const char*) { return nullptr; }  // no extension loading
void xDlError(sqlite3_vfs*, int n, char* out) {
  if (n > 0) sqlite3_snprintf(n, out, "extension loading is disabled");
}
void (*xDlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void xDlClose(sqlite3_vfs*, void*) {}
int xRandomness(sqlite3_vfs*, int n, char* out) { return g_unix->xRandomness(g_unix, n, out); }
int xSleep(sqlite3_vfs*, int us) { return g_unix->xSleep(g_unix, us); }
int xCurrentTime(sqlite3_vfs*, double* out) { return g_unix->xCurrentTime(g_unix, out); }
int xGetLastError(sqlite3_vfs*, int n, char* out) {
  return g_unix->xGetLastError ? g_unix->xGetLastError(g_unix, n, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_unix->xCurrentTimeInt64(g_unix, out); }

}  // namespace

bool registerVfs() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    g_unix = sqlite3_vfs_find("unix");
    if (!g_unix) return;
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(((sizeof(File) + 7) & ~size_t{7}) + static_cast<size_t>(g_unix->szOsFile));
    g_vfs.mxPathname = g_unix->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = xOpen;
    g_vfs.xDelete = xDelete;
    g_vfs.xAccess = xAccess;
    g_vfs.xFullPathname = xFullPathname;
    g_vfs.xDlOpen = xDlOpen;
    g_vfs.xDlError = xDlError;
    g_vfs.xDlSym = xDlSym;
    g_vfs.xDlClose = xDlClose;
    g_vfs.xRandomness = xRandomness;
    g_vfs.xSleep = xSleep;
    g_vfs.xCurrentTime = xCurrentTime;
    g_vfs.xGetLastError = xGetLastError;
    g_vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    ok = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return ok;
}

}  // namespace velmora::xts
