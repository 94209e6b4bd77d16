#pragma once
// A second real IMAP server for tests: GNU Mailutils' imap4d, unpacked from Debian's package by
// scripts/fetch-imap4d.sh, serving one virtual user whose INBOX is an mbox file in a temporary
// directory. Each connection to its loopback port starts imap4d in inetd mode on that connection,
// as the user running the test, with a generated configuration. Mail is delivered the way a local
// delivery agent does it: appended to the mbox file under its dot-lock.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "testing/test_support.hpp"

namespace velmora::imap::testing {

class Imap4dServer {
 public:
  // Fails with the reason when imap4d cannot be fetched or does not answer.
  static Result<std::unique_ptr<Imap4dServer>> start();
  ~Imap4dServer();

  std::uint16_t port() const { return port_; }
  static const char* user() { return "alice@example.com"; }
  static const char* password() { return "secret"; }
  // What the imap4d processes wrote to their standard error.
  std::string log() const;

  // Appends a message (CRLF or LF line ends) to the INBOX file under its dot-lock.
  Status deliver(const std::string& raw);

 private:
  Imap4dServer() = default;
  void serve();
  net::testing::TempDir dir_;
  std::string program_;
  std::string config_;
  std::string inbox_;
  std::string logFile_;
  net::testing::LoopbackListener listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<pid_t> children_;  // under mu_
};

}  // namespace velmora::imap::testing
