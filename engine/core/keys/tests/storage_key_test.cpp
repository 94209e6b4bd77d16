/*
 * Drives storageKey through a first start, a restart, damaged and missing keys and a failing
 * keychain. A ScriptedKeychain counts calls and fails on demand, and a TempDir stands in for the
 * data directory. Where a start is refused, the tests look at the user's message, the number of
 * writes or the files left behind. The last test swaps the process-wide keychain, which outlives a
 * single test, and resets it at the end.
 */
#include "core/keys/storage_key.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/encoding/encoding.hpp"
#include "core/keys/process_keychain.hpp"
#include "core/keys/scripted_keychain.hpp"
#include "testing/temp_dir.hpp"

using namespace velmora;
using velmora::testing::TempDir;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads through the keychain itself, so it raises the reads counter but leaves writes alone, and
// it returns an empty string when the read fails.
std::string storedKey(Keychain& keychain) {
  auto text = keychain.read(kKeychainService, kStorageKeyAccount);
  return text ? *text : "";
}

}  // namespace

TEST(StorageKey, FirstStartCreatesLowerHexKeyAndSecondStartReadsIt) {
  TempDir dir;
  ScriptedKeychain keychain;
  auto first = storageKey(dir.path(), keychain);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 64u);
  std::string text = storedKey(keychain);
  ASSERT_EQ(text.size(), 128u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  EXPECT_EQ(text, hexEncode(*first));

  auto second = storageKey(dir.path(), keychain);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(keychain.writes, 1) << "the key item is created once and never rewritten";
}

TEST(StorageKey, UpperCaseHexIsAccepted) {
  TempDir dir;
  ScriptedKeychain keychain;
  // Two digits make one byte, so 128 times 'A' decodes to 64 bytes of 0xaa, exactly the required
  // size.
  std::string upper(128, 'A');
  ASSERT_TRUE(keychain.write(kKeychainService, kStorageKeyAccount, upper));
  auto key = storageKey(dir.path(), keychain);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, std::vector<uint8_t>(64, 0xaa));
}

TEST(StorageKey, MalformedStoredKeyIsRefused) {
  std::string good(128, 'a');
  std::string nonHex = good;
  nonHex[17] = 'g';
  // 127 digits cannot pair up, 130 and 126 decode to 65 and 63 bytes instead of 64, and nonHex has
  // the right length but one bad digit. The item exists each time, so storageKey must report
  // damage and not go on to createKey.
  for (const std::string& stored : {std::string(127, 'a'), std::string(130, 'a'), std::string(126, 'a'), nonHex,
                                    std::string()}) {
    SCOPED_TRACE(stored);
    TempDir dir;
    ScriptedKeychain keychain;
    ASSERT_TRUE(keychain.write(kKeychainService, kStorageKeyAccount, stored));
    auto key = storageKey(dir.path(), keychain);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(),
              "The key to Brisel's mail in this computer's keyring is damaged. Restore the keyring from a backup "
              "before starting Brisel again.");
    EXPECT_EQ(storedKey(keychain), stored) << "a bad key is never repaired";
  }
}

TEST(StorageKey, MissingKeyNextToExistingDatabaseIsRefusedAndDatabaseUntouched) {
  TempDir dir;
  std::string db = dir / "velmora.db";
  // The explicit length keeps the zero byte after "3", where a plain C string would end. The text
  // has 15 + 1 + 15 + 2 = 33 bytes, and the 34th is the literal's own terminator.
  std::string content("SQLite format 3\0encrypted pages\xff\x01", 34);
  // The temporary stream closes at the end of this statement, so the contents are on file before
  // storageKey looks.
  std::ofstream(db, std::ios::binary) << content;
  ScriptedKeychain keychain;
  // The empty keychain reports a missing item, which leads to createKey; that finds the database
  // and returns before it generates or writes a key.
  auto key = storageKey(dir.path(), keychain);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(),
            "The key to Brisel's mail on this computer is missing from the keyring. Restore the keyring from a "
            "backup before starting Brisel again; the mail is left as it is until then.");
  EXPECT_EQ(readFile(db), content);
  EXPECT_EQ(keychain.writes, 0);
}

TEST(StorageKey, DatabaseThatIsADanglingLinkAlsoCountsAsExisting) {
  TempDir dir;
  // databaseAbsent uses lstat, which sees the link itself. A stat would follow it to the absent
  // target, fail with ENOENT and let a new key be created.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "velmora.db").c_str()), 0);
  ScriptedKeychain keychain;
  auto key = storageKey(dir.path(), keychain);
  ASSERT_FALSE(key);
  EXPECT_EQ(keychain.writes, 0);
}

TEST(StorageKey, KeychainFailures) {
  const std::string locked =
      "This computer's keyring is locked, so Brisel cannot read the key to its mail. Unlock the keyring and start "
      "Brisel again.";
  struct Case {
    bool failReads, failWrites, locked, database;
    std::string text;
  };
  // The flags are failReads, failWrites, locked and database, in that order. A refused read is
  // neither "locked" nor "missing", so it ends as the unreachable message. The refused write is
  // reached only because the empty keychain reports a missing item and there is no database, which
  // lets createKey get as far as saving.
  for (const Case& c : {
           Case{true, false, false, false,
                "Brisel could not read the key to its mail from this computer's keyring. Start Brisel in a session "
                "with a keyring."},
           Case{false, true, false, false,
                "Brisel could not save the key to its mail in this computer's keyring. Check that the keyring is "
                "unlocked and start Brisel again."},
           // A locked keyring is told apart from a lost key, with a database beside it or without.
           Case{false, false, true, false, locked},
           Case{false, false, true, true, locked},
       }) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    std::string content = "encrypted pages";
    if (c.database) std::ofstream(dir / "velmora.db", std::ios::binary) << content;
    ScriptedKeychain keychain;
    keychain.failReads = c.failReads;
    keychain.failWrites = c.failWrites;
    keychain.locked = c.locked;
    auto key = storageKey(dir.path(), keychain);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.text);
    // A refused start must leave an existing database as it was and must not bring one into being.
    if (c.database)
      EXPECT_EQ(readFile(dir / "velmora.db"), content);
    else
      EXPECT_FALSE(std::filesystem::exists(dir / "velmora.db"));
  }
}

TEST(StorageKey, LockedKeyringNeverGetsANewKey) {
  TempDir dir;
  ScriptedKeychain keychain;
  keychain.locked = true;
  ASSERT_FALSE(storageKey(dir.path(), keychain));
  // ScriptedKeychain counts a write before it checks its flags, so even a refused attempt would
  // show up here.
  EXPECT_EQ(keychain.writes, 0) << "the locked keyring may hold the key; a new one would replace it";
}

TEST(StorageKey, ReadFailureNeverCreatesANewKey) {
  TempDir dir;
  ScriptedKeychain keychain;
  keychain.failReads = true;
  ASSERT_FALSE(storageKey(dir.path(), keychain));
  EXPECT_EQ(keychain.writes, 0) << "a locked keychain must not be answered by overwriting the key";
}

TEST(StorageKey, DefaultUsesTheProcessKeychain) {
  auto keychain = std::make_shared<ScriptedKeychain>();
  // The overload without a keychain argument asks processKeychain(), so the scripted one has to be
  // installed before the call.
  setProcessKeychain(keychain);
  TempDir dir;
  auto key = storageKey(dir.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(storedKey(*keychain), hexEncode(*key));

  useMemoryKeychain();
  auto fresh = processKeychain()->read(kKeychainService, kStorageKeyAccount);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().is(kKeychainItemMissing)) << "the in-memory keychain starts empty";
  // With null stored, the next processKeychain() builds a Secret Service keychain, so later tests
  // in this process do not inherit the in-memory one.
  setProcessKeychain(nullptr);
}
