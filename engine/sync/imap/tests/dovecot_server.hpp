#pragma once
// A real IMAP server for tests: Dovecot started unprivileged from a generated configuration,
// with its runtime, state, log and maildirs in a temporary directory, on loopback ports
// (one plain port that offers STARTTLS, one implicit-TLS port; the sockets are made by the test and
// handed over, so they are this server's alone) with a certificate from a test CA.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "testing/test_support.hpp"

namespace velmora::imap::testing {

struct DovecotOptions {
  // Replaces the capability list the server announces after login (empty: Dovecot's own).
  std::string capability;
  // Keeps folders as a directory tree (Maildir LAYOUT=fs), where a deleted folder that still
  // has children stays behind as a \Noselect container.
  bool folderTree = false;
  // A Drafts folder (special use \Drafts) made with the others.
  bool draftsFolder = false;
  // Every folder of the user below the INBOX ("INBOX.Sent", "." between names) and NAMESPACE
  // saying so; Sent, Trash and Drafts are made without special-use attributes.
  bool inboxPrefix = false;
  // The views a Gmail account lists beside its folders: "[Gmail]/Starred" (special use \Flagged)
  // and "[Gmail]/Important" (\Important). Only the configuration makes LIST report them.
  bool gmailViews = false;
  // When given, the folders made in place of Sent, Trash and Drafts: each name (UTF-8, as IMAP
  // shows it decoded) with its special-use attribute, or none when that is empty.
  std::vector<std::pair<std::string, std::string>> folders;
  // More users beside the built-in ones: name and password (which is also the XOAUTH2 token).
  std::vector<std::pair<std::string, std::string>> users;
};

// A server as many older and hosted ones are: every folder below "INBOX.", no special-use
// attributes, and none of CONDSTORE, MOVE, SPECIAL-USE, LIST-EXTENDED, ESEARCH and the like.
DovecotOptions inboxPrefixLayout();

class DovecotServer {
 public:
  static Result<std::unique_ptr<DovecotServer>> start(const DovecotOptions& options = {});
  ~DovecotServer();

  std::uint16_t plainPort() const { return plainPort_; }
  std::uint16_t tlsPort() const { return tlsPort_; }
  const std::string& caFile() const { return pki_.caFile; }
  // The server's certificate and key, for another test server under the same CA.
  const std::string& certFile() const { return pki_.server.certFile; }
  const std::string& keyFile() const { return pki_.server.keyFile; }
  const std::string& log() const { return logFile_; }
  // The generated configuration, for doveadm.
  const std::string& configFile() const { return config_; }

  // Users: "alice" / "secret", "carol" with the password `carolPassword()`, and "bob" whose
  // XOAUTH2 access token is `bobToken()`.
  static const char* carolPassword() { return "p\"a\\ss w{o}rd"; }
  static const char* bobToken() { return "tok-123"; }

  // Gives a user of the options a new password or token; the server reads it at the next login.
  Status setPassword(const std::string& user, const std::string& password);

 private:
  DovecotServer() = default;
  Status writeUsers();
  Status launch(const DovecotOptions& options, uid_t mailUid, gid_t mailGid, const std::string& internalUser,
                const std::string& loginUser, bool root_, int plainFd, int tlsFd);
  void stopMaster();
  net::testing::TempDir dir_;
  net::testing::TestPki pki_;
  std::string config_;
  std::vector<std::pair<std::string, std::string>> users_;
  std::string logFile_;
  // Sent by this server alone: what the start waits to hear.
  std::string greeting_;
  std::uint16_t plainPort_ = 0;
  std::uint16_t tlsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmora::imap::testing
