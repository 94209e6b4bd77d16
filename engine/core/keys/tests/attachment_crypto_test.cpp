/*
 * Checks how the attachment key is derived from the database key, and how contents are sealed
 * under that key and a name. The sealing tests feed the output of encryptAttachment to
 * decryptAttachment, whole, altered or cut short, with testKey() and kName as the common inputs.
 */
#include "core/keys/attachment_crypto.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/encoding/encoding.hpp"

using namespace velmora;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kName = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

std::vector<uint8_t> testKey() { return attachmentKey(std::vector<uint8_t>(64, 7)); }

}  // namespace

TEST(AttachmentKey, IsHmacOfTheDatabaseKeyAndEmptyForNoKey) {
  std::vector<uint8_t> a = attachmentKey(std::vector<uint8_t>(64, 1));
  std::vector<uint8_t> b = attachmentKey(std::vector<uint8_t>(64, 2));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, attachmentKey(std::vector<uint8_t>(64, 1))) << "derivation is stable across starts";
  EXPECT_TRUE(attachmentKey({}).empty());
}

TEST(AttachmentKey, LabelIsFixed) {
  // Guards the derivation label: changing it would orphan every cached file of every installation.
  std::vector<uint8_t> key(64);
  // Bytes 0 to 63, each position different, so a derivation that dropped or reordered key bytes
  // would show.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hexEncode(attachmentKey(key)), "d3378bb6408ffb24979c77892504338b40f7cf73a1c7820bf32cde7f58c81bfc");
}

TEST(AttachmentSealing, RoundTripWithFreshNonceAndLayout) {
  auto key = testKey();
  auto plain = bytes("Quarterly report, page 1");
  auto a = encryptAttachment(key, kName, plain);
  auto b = encryptAttachment(key, kName, plain);
  ASSERT_TRUE(a && b);
  // The overhead is 28 bytes, the 12-byte nonce at the front included: 24 bytes of text seal to
  // 52.
  EXPECT_EQ(a->size(), plain.size() + 28);
  EXPECT_NE(*a, *b);
  EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 12), std::vector<uint8_t>(b->begin(), b->begin() + 12));
  for (auto* sealed : {&*a, &*b}) {
    auto opened = decryptAttachment(key, kName, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
  // Empty contents are valid input: they seal to the bare overhead and open again as a success
  // with no bytes.
  auto empty = encryptAttachment(key, kName, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto openedEmpty = decryptAttachment(key, kName, *empty);
  ASSERT_TRUE(openedEmpty);
  EXPECT_TRUE(openedEmpty->empty());
}

TEST(AttachmentSealing, TamperingAndMismatchFailAuthentication) {
  auto key = testKey();
  auto sealed = *encryptAttachment(key, kName, bytes("secret body"));
  auto otherKey = attachmentKey(std::vector<uint8_t>(64, 8));
  std::string otherName = kName;
  // kName starts with '9', so the two names differ in one character; the name is bound to the
  // sealed bytes although it is not part of the input.
  otherName[0] = 'a';

  struct Case {
    const char* what;
    std::vector<uint8_t> key;
    std::string name;
    std::vector<uint8_t> input;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong name", key, otherName, sealed});
  cases.push_back({"wrong key", otherKey, kName, sealed});
  // With 11 bytes of text the sealed form has 39, so this flips a bit in the nonce (0), in the
  // first byte after it (12) and in the last byte (38).
  for (size_t i : {size_t{0}, size_t{12}, sealed.size() - 1}) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    cases.push_back({"changed byte", key, kName, changed});
  }
  // 27 bytes is one less than even empty contents seal to.
  cases.push_back({"short input", key, kName, std::vector<uint8_t>(sealed.begin(), sealed.begin() + 27)});
  cases.push_back({"empty input", key, kName, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = decryptAttachment(c.key, c.name, c.input);
    ASSERT_FALSE(opened);
    // Each case gives the same text, so a caller cannot tell a wrong key from damaged data.
    EXPECT_EQ(opened.error().text(), "cipher: message authentication failed");
  }
}

TEST(AttachmentSealing, KeyOfAnInvalidLengthIsAnError) {
  // 31 and 33 sit on either side of the 32 bytes attachmentKey returns, 0 is what it returns for
  // no key, and 64 is the size of a database key passed in without derivation.
  for (size_t n : {0u, 15u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> key(n, 1);
    EXPECT_FALSE(encryptAttachment(key, kName, bytes("x")));
    EXPECT_FALSE(decryptAttachment(key, kName, std::vector<uint8_t>(40)));
  }
}
