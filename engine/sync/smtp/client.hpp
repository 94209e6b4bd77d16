#pragma once
// Mail submission over the shared transport: greeting, EHLO, implicit TLS or STARTTLS, SASL
// authentication, and one message per MAIL/RCPT/DATA. Refusals keep the server's reply
// (see reply.hpp); authentication is never skipped, whatever the server offers.
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "sync/net/sasl.hpp"
#include "sync/net/transport.hpp"
#include "sync/smtp/reply.hpp"

namespace velmora::smtp {

// What tests and callers may vary about a connection besides the server and the login.
struct DialOptions {
  net::NetTimeouts timeouts{};
  net::TlsTrust trust{};
  std::stop_token stop{};
  std::string helloName = "localhost";
};

class Client {
 public:
  // Connects and greets (EHLO, with STARTTLS when asked) without authenticating. Connection,
  // TLS and greeting failures are the "Couldn't connect to ..." problem; a server that does not
  // offer STARTTLS when it was asked for is refused the same way, never used in the clear.
  static Result<Client> connect(std::string_view host, std::uint16_t port, std::string_view security,
                                const DialOptions& options = {});

  // One SASL exchange. A refusal is the server's reply (kSmtpReply); a server that offers no
  // AUTH at all is an error, not a skipped login.
  Status authenticate(net::SaslClient& mechanism);
  // PLAIN, or LOGIN when the server offers LOGIN and not PLAIN.
  Status authenticate(std::string_view username, std::string_view password);

  // MAIL FROM, RCPT TO for each recipient and DATA with the message dot-stuffed and its line ends
  // made CRLF. The first refusal ends the transaction and is returned as the server's reply.
  Status sendMail(std::string_view from, const std::vector<std::string>& recipients, std::string_view message);

  // QUIT and close; the answer to QUIT does not matter.
  Status quit();
  void close();

  // EHLO keywords in upper case with their parameters.
  bool offers(std::string_view extension) const;
  const std::string& host() const { return host_; }
  std::vector<std::string> authMechanisms() const;

 private:
  Client(net::Connection connection, std::string host) : conn_(std::move(connection)), host_(std::move(host)) {}
  Result<smtpReply> command(std::string_view line);
  Status expect(std::string_view line, int code);
  Status hello(const std::string& name);

  net::Connection conn_;
  std::string host_;
  std::map<std::string, std::string, std::less<>> extensions_;
};

// Connects and signs in: with `sasl` when given (XOAUTH2 for Google accounts), otherwise with the
// password. Any failure to sign in is the "didn't accept the username or password" problem.
Result<Client> dialSMTP(std::string_view host, std::uint16_t port, std::string_view security,
                        std::string_view username, std::string_view password, net::SaslClient* sasl = nullptr,
                        const DialOptions& options = {});

// dialSMTP with the password, then QUIT: the test login of a new account.
Status checkSMTP(std::string_view host, std::uint16_t port, std::string_view security, std::string_view username,
                 std::string_view password, const DialOptions& options = {});

}  // namespace velmora::smtp
