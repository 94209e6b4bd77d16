#include "google_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::testing {

using namespace std::chrono_literals;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the rename puts a complete
  // file in place and a reader does not meet a half-written token.
  std::ofstream(path + ".new") << text;
  std::filesystem::rename(path + ".new", path);
}

}  // namespace

std::unique_ptr<GmailStandIns> GmailStandIns::start(const std::string& accessToken) {
  auto s = std::unique_ptr<GmailStandIns>(new GmailStandIns());
  imap::testing::DovecotOptions options;
  options.users = {{kIdentity, accessToken}};
  auto imap = imap::testing::DovecotServer::start(options);
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // reported to the caller as null.
  EXPECT_TRUE(imap) << imap.error().text();
  if (!imap) return nullptr;
  s->imap_ = std::move(*imap);

  auto pki = makeTestPki(s->dir_.path());
  EXPECT_TRUE(pki) << pki.error().text();
  if (!pki) return nullptr;
  auto spool = s->dir_.path() / "spool";
  std::filesystem::create_directory(spool);
  s->tokenFile_ = (s->dir_.path() / "token").string();
  writeAll(s->tokenFile_, accessToken);
  s->accepted_ = accessToken;
  auto smtp = startListening({SMTP_TEST_PYTHON, SMTP_TEST_SERVER, "--mode", "tls", "--spool", spool.string(), "--cert",
                               pki->server.certFile, "--key", pki->server.keyFile, "--user", kIdentity,
                               "--xoauth2-token-file", s->tokenFile_},
                              20s);
  EXPECT_TRUE(smtp) << smtp.error().text();
  if (!smtp) return nullptr;
  s->smtpPort_ = smtp->port;
  s->smtpServer_.emplace(std::move(smtp->child));

  s->trustFile_ = (s->dir_.path() / "trust.pem").string();
  // The line break keeps the two PEM texts apart should the first not end in one.
  std::ofstream(s->trustFile_) << readAll(s->imap_->caFile()) << "\n" << readAll(pki->caFile);
  return s;
}

void GmailStandIns::acceptOnly(const std::string& accessToken) {
  // Returns early when the token is already the accepted one, which also spares the wait at the
  // end.
  if (accessToken == accepted_) return;
  ASSERT_TRUE(imap_->setPassword(kIdentity, accessToken));
  writeAll(tokenFile_, accessToken);
  accepted_ = accessToken;
  std::this_thread::sleep_for(1100ms);
}

SyncerConfig googleConfig(const FakeGoogle& google, const GmailStandIns* gmail, const ManualClock* clock) {
  SyncerConfig c;
  c.timeouts.dial = 10s;
  c.timeouts.tlsHandshake = 10s;
  c.timeouts.establish = 20s;
  c.timeouts.login = 20s;
  c.timeouts.smtpIo = 20s;
  c.timeouts.stall = 20s;
  c.google.endpoints.authorization = google.authorizationUrl();
  c.google.endpoints.token = google.tokenUrl();
  c.google.endpoints.profile = google.profileUrl();
  c.google.endpoints.calendarApi = google.base();
  // Without gmail the mail addresses and the trust file keep their defaults, which is enough for
  // cases that only fetch tokens.
  if (gmail) {
    c.trust.caFile = gmail->trustFile();
    c.google.endpoints.imap = gmail->imap();
    c.google.endpoints.smtp = gmail->smtp();
  }
  c.google.callLimit = 2s;
  if (clock) c.google.now = clock->function();
  return c;
}

}  // namespace velmora::testing
