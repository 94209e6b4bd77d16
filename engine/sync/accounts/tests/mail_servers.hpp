#pragma once
// A real IMAP server (Dovecot, user "alice" / "secret") and a real SMTP submission server
// (user "alice" / "secret", implicit TLS) on loopback, each with certificates from its own test
// CA, and one trust file that holds both CAs. Plus a syncer over a real encrypted store.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/keys/memory_keychain.hpp"
#include "dovecot_server.hpp"
#include "testing/test_support.hpp"
#include "sync/syncer/syncer.hpp"
#include "../../syncer/tests/syncer_fixture.hpp"

namespace velmora::testing {

// The in-memory keychain, told to refuse what a test needs refused.
class RefusingKeychain : public MemoryKeychain {
 public:
  std::atomic<bool> failWrites{false};
  std::string failRemoveOf;  // the item whose removal fails
  std::vector<std::string> written;  // item names, in the order they were written
  Status write(std::string_view service, std::string_view account, std::string_view value) override {
    if (failWrites) return fail("keychain write refused");
    written.emplace_back(account);
    return MemoryKeychain::write(service, account, value);
  }
  Status remove(std::string_view service, std::string_view account) override {
    if (!failRemoveOf.empty() && account == failRemoveOf) return fail("keychain is locked");
    return MemoryKeychain::remove(service, account);
  }
  bool has(std::string_view account) { return MemoryKeychain::read(kKeychainService, account).has_value(); }
};

class MailServers {
 public:
  // Both servers up, or a failed test assertion; Dovecot set up as `options` say.
  static std::unique_ptr<MailServers> start(const imap::testing::DovecotOptions& options = {});

  std::uint16_t imapTlsPort() const { return imap_->tlsPort(); }
  std::uint16_t imapPlainPort() const { return imap_->plainPort(); }
  std::uint16_t smtpPort() const { return smtpPort_; }
  const std::string& trustFile() const { return trustFile_; }
  // Where the SMTP server writes each accepted message (msg-N.eml) and its envelope (msg-N.json).
  std::filesystem::path spool() const { return dir_.path() / "spool"; }
  const imap::testing::DovecotServer& imap() const { return *imap_; }

  // A form that both servers accept: "alice" / "secret" over TLS to "localhost".
  AccountSettings form() const;
  // Timers short enough for tests, and the trust file.
  SyncerConfig config() const;

 private:
  net::testing::TempDir dir_;
  std::unique_ptr<imap::testing::DovecotServer> imap_;
  std::optional<net::testing::ChildProcess> smtp_;
  std::uint16_t smtpPort_ = 0;
  std::string trustFile_;
};

}  // namespace velmora::testing
