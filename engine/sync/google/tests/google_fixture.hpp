#pragma once
// What a Google account meets in tests: the stand-in for Google's web endpoints and, when a test
// needs them, the two mail servers in Gmail's place (Dovecot taking the access token through its
// passdb, the SMTP server through its XOAUTH2 authenticator), each on loopback.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../../imap/tests/dovecot_server.hpp"
#include "fake_google.hpp"
#include "sync/syncer/syncer.hpp"
#include "testing/test_support.hpp"

namespace velmora::testing {

using net::testing::ChildProcess;
using net::testing::makeTestPki;
using net::testing::startListening;
using net::testing::TempDir;

inline const std::string kClientId = "812345-testclient.apps.googleusercontent.com";
inline const std::string kClientSecret = "GOCSPX-test-secret";
inline const std::string kIdentity = "bob@example.com";

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::system_clock::time_point> at =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  std::function<std::chrono::system_clock::time_point()> function() const {
    return [at = at] { return *at; };
  }
  void advance(std::chrono::seconds s) const { *at += s; }
};

class GmailStandIns {
 public:
  // Both servers up, accepting `accessToken` for kIdentity, or a failed assertion.
  static std::unique_ptr<GmailStandIns> start(const std::string& accessToken);
  // A new token for kIdentity on both servers (the old one is refused from now on). Dovecot
  // looks at its user file at most once a second, so a change waits out the current second.
  void acceptOnly(const std::string& accessToken);

  Server imap() const { return {"localhost", imap_->tlsPort(), "tls"}; }
  Server smtp() const { return {"localhost", smtpPort_, "tls"}; }
  const std::string& trustFile() const { return trustFile_; }

 private:
  TempDir dir_;
  std::unique_ptr<imap::testing::DovecotServer> imap_;
  std::optional<ChildProcess> smtpServer_;
  std::uint16_t smtpPort_ = 0;
  std::string tokenFile_;
  std::string accepted_;
  std::string trustFile_;
};

// Timers short enough for tests; Google's addresses at the stand-ins.
SyncerConfig googleConfig(const FakeGoogle& google, const GmailStandIns* gmail, const ManualClock* clock = nullptr);

}  // namespace velmora::testing
