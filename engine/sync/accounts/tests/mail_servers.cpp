/*
 * Brings up the mail servers that the account tests log in to, and hands out a form and syncer
 * settings that match them. start() launches Dovecot, then the SMTP server as a child process with
 * its own certificates; a failing step records a test failure and returns null. form() and
 * config() read what start() filled in.
 */
#include "mail_servers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::testing {

using namespace std::chrono_literals;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::unique_ptr<MailServers> MailServers::start(const imap::testing::DovecotOptions& options) {
  auto s = std::unique_ptr<MailServers>(new MailServers());
  auto imap = imap::testing::DovecotServer::start(options);
  // EXPECT and a separate return, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(imap) << imap.error().text();
  if (!imap) return nullptr;
  s->imap_ = std::move(*imap);

  auto pki = net::testing::makeTestPki(s->dir_.path());
  EXPECT_TRUE(pki) << pki.error().text();
  if (!pki) return nullptr;
  auto spool = s->dir_.path() / "spool";
  std::filesystem::create_directory(spool);
  auto smtp = net::testing::startListening({SMTP_TEST_PYTHON, SMTP_TEST_SERVER, "--mode", "tls", "--spool",
                                             spool.string(), "--cert", pki->server.certFile, "--key",
                                             pki->server.keyFile, "--user", "alice", "--password", "secret"},
                                            20s);
  EXPECT_TRUE(smtp) << smtp.error().text();
  if (!smtp) return nullptr;
  s->smtpPort_ = smtp->port;
  s->smtp_.emplace(std::move(smtp->child));

  s->trustFile_ = (s->dir_.path() / "trust.pem").string();
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // syncer reads it. The newline keeps the two PEM texts apart.
  std::ofstream(s->trustFile_) << readAll(s->imap_->caFile()) << "\n" << readAll(pki->caFile);
  return s;
}

AccountSettings MailServers::form() const {
  AccountSettings f;
  f.name = "Alice";
  f.email = "alice";
  f.username = "alice";
  f.password = "secret";
  f.imap = {"localhost", imapTlsPort(), "tls"};
  f.smtp = {"localhost", smtpPort_, "tls"};
  return f;
}

SyncerConfig MailServers::config() const {
  SyncerConfig c;
  c.trust.caFile = trustFile_;
  c.timeouts.dial = 10s;
  c.timeouts.tlsHandshake = 10s;
  c.timeouts.establish = 20s;
  c.timeouts.login = 20s;
  c.timeouts.smtpIo = 20s;
  c.timeouts.stall = 20s;
  return c;
}

}  // namespace velmora::testing
