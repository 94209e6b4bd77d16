#pragma once
// A real encrypted store with one mail account ("acc-compose", Ann Example) and helpers that
// put received messages into it the way a folder pass would: parsed from raw bytes and added
// with their server copy, attachments cached.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/keys/attachment_crypto.hpp"
#include "core/mime/parse_message.hpp"
#include "core/store/store.hpp"

namespace velmora::testing {

inline constexpr const char* kAccount = "acc-compose";

// A store in a temporary directory with its attachment cache, as the engine opens it.
struct MailStore {
  std::filesystem::path path;
  std::unique_ptr<Store> store;
  MailStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-mail-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    std::vector<unsigned char> key(64);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    auto opened = OpenEncryptedStore((path / "data" / "velmora.db").string(), key, attachmentKey);
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) store = std::move(*opened);
  }
  ~MailStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Adds an account row; the provider decides whether it may send.
inline void addAccount(Store& store, const std::string& id, const std::string& name, const std::string& email,
                       const std::string& provider = "imap") {
  Account a{id, name, email, provider, "oklch(0.5 0.11 160)", std::nullopt};
  AccountSettings s;
  s.name = name;
  s.email = email;
  s.username = email;
  auto ok = store.CreateAccount(a, s);
  ASSERT_TRUE(ok) << ok.error().text();
}

inline std::string addMailbox(Store& store, const std::string& account, const std::string& path,
                              const std::optional<std::string>& role, std::uint32_t uidValidity = 1) {
  auto id = store.UpsertMailbox(account, path, path, role, "", uidValidity);
  EXPECT_TRUE(id) << id.error().text();
  return id ? *id : std::string();
}

// Imports a raw message into the mailbox with the UID; gives the stored message's thread id.
inline std::string receive(Store& store, const std::string& account, const std::string& mailbox, std::uint32_t uid,
                           const std::string& raw) {
  auto parsed = parseMessage(raw, std::chrono::system_clock::now());
  EXPECT_TRUE(parsed) << parsed.error().text();
  if (!parsed) return {};
  incomingMessage in{account, mailbox, uid, true, false, std::move(*parsed)};
  auto added = store.addMessage(std::move(in));
  EXPECT_TRUE(added) << added.error().text();
  return added ? added->threadId : std::string();
}

}  // namespace velmora::testing
