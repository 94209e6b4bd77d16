#pragma once
// The byte transport under the IMAP and SMTP clients: one TCP (optionally TLS) connection
// driven from its owner's thread. Every blocking call is bounded by a deadline, a stop_token
// closes the socket so a blocked call fails at once, and reads are bounded before memory grows.
// Headers that include this one never see the networking library (the implementation is private).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace velmora::net {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every timer of mail connections in one place, so tests can shorten them.
struct NetTimeouts {
  std::chrono::milliseconds dial = 15s;          // resolve + TCP connect
  std::chrono::milliseconds tlsHandshake = 15s;  // implicit TLS or the STARTTLS upgrade
  // Upper bound of connect + greeting + STARTTLS + TLS + login together: open() sets it as the
  // connection's first deadline; the owner moves the deadline on once signed in.
  std::chrono::milliseconds establish = 60s;
  // How long a plain connection waits for the server to speak first (a port that expects TLS from
  // the start waits, silent, for the client's handshake; so does a server that has hung).
  std::chrono::milliseconds greeting = 10s;
  std::chrono::milliseconds login = 45s;   // IMAP login exchange guard
  std::chrono::milliseconds smtpIo = 60s;  // cap of every SMTP read/write deadline
  std::chrono::milliseconds stall = 120s;  // watchdog of an IMAP link while commands are out
  std::chrono::milliseconds idle = 300s;   // longest IDLE before a new pass
  // How often an IDLE not yet trusted to tell of new mail is broken off to look at the INBOX
  // (idle_hearing.hpp): new mail on a server whose IDLE stays silent waits no longer than this.
  std::chrono::milliseconds idleTrialLook = 25s;
  std::chrono::milliseconds poll = 120s;   // poll interval without IDLE
  // Short-lived filing connections: how long the server may stay silent. A draft saved while the
  // desktop window holds Ctrl+Q for it must be answered within that hold (90 s), with room left
  // for the sign-in before the APPEND.
  std::chrono::milliseconds fileGuard = 60s;
};

// Connection security as stored in account settings: "tls", "starttls" or "none".
enum class Security { tls, starttls, none };

// Where every transport failure can be recognised: a lost, closed, timed-out or cancelled
// connection is "transport"; refusals by the server are the clients' business.
inline const Sentinel kTransport{"connection failed"};
inline const Sentinel kTimedOut{"the server did not answer in time"};
inline const Sentinel kCancelled{"connection cancelled"};
inline const Sentinel kPeerClosed{"connection closed by the server"};
// The server turned the sign-in down (wrong password, refused or expired token).
inline const Sentinel kSignInRefused{"the server refused the sign-in"};
// The server could not be reached, did not greet or did not complete TLS (`cantConnect`): the
// caller that knows what the server is for can name it.
inline const Sentinel kCantConnect{"couldn't connect to the server"};

// Trust for TLS: empty caFile means the system's trust store; tests inject their own CA.
struct TlsTrust {
  std::string caFile;
};

struct ConnectOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string security;  // "tls", "starttls" or "none"; anything else is refused
  NetTimeouts timeouts{};
  TlsTrust trust{};
  // Every read/write/handshake is also bounded by now + opCap at its start, whatever
  // deadline the owner set (a forgotten deadline can never block for ever).
  std::chrono::milliseconds opCap = 120s;
};

// Outcome of waiting for server data without a command outstanding (IDLE, polling).
enum class WaitOutcome { data, woken, elapsed };

// Used from one thread at a time (its owner); only close() and the stop token act from elsewhere.
class Connection {
 public:
  // Applies the connection-security rule, resolves (refusing "none" unless every address is
  // loopback), connects and, for "tls", completes the TLS handshake with certificate and
  // host-name verification and SNI. A refusal is the rule's `problem`; a failure to connect or
  // to complete TLS is the "Couldn't connect to ..." `problem` (cantConnect). `stop` closes the
  // socket for the connection's whole life when stop is requested.
  static Result<Connection> open(const ConnectOptions& options, std::stop_token stop = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Upgrades a plain connection to TLS after the server agreed to STARTTLS. Anything already
  // buffered (sent by the server before the handshake) is discarded unread.
  Status startTls();

  // Absolute deadline for the following calls (until changed); Clock::time_point::max() clears it.
  void setDeadline(Clock::time_point deadline);
  void setTimeout(std::chrono::milliseconds fromNow) { setDeadline(Clock::now() + fromNow); }

  // One line without its CRLF (a bare LF also ends a line). A line longer than maxLength bytes
  // is limitExceeded() (also kTransport) and the connection is closed.
  Result<std::string> readLine(std::size_t maxLength);
  // Exactly n bytes; n > limit is limitExceeded() before anything is allocated or read.
  Result<std::string> readExact(std::size_t n, std::size_t limit);
  Status write(std::string_view bytes);

  // Waits until server data is available (buffered or arriving), `wake` is requested, or
  // `until` passes. Transport failures and cancellation are errors; waking and elapsing are not.
  Result<WaitOutcome> waitForData(Clock::time_point until, std::stop_token wake = {});

  // Called on the owner's thread with the number of bytes whenever some arrive for a read (a
  // stall watchdog's sign of life, and its measure of how fast the answer moves).
  void onBytes(std::function<void(std::size_t)> hook);

  // Thread-safe: makes any blocked call fail at once and every later call fail.
  void close();
  bool isOpen() const;
  bool isTls() const;
  const std::string& host() const;
  std::uint16_t port() const;
  // Bytes already received and not yet consumed.
  std::size_t buffered() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "host:port", or "[host]:port" for an IPv6 literal.
std::string address(std::string_view host, std::uint16_t port);

// The connection-security rule: "tls" and "starttls" to any host; "none" only to "localhost" or
// a loopback IP literal; anything else is the needs-SSL `problem`. Resolution is checked by open.
Result<Security> checkSecurity(std::string_view host, std::string_view security);

// True for exactly "localhost" or an IP literal in 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// Waits for the first bytes of the greeting on a plain connection ("starttls" or "none"); a TLS
// connection returns at once. A server still silent after `timeouts.greeting` is told with
// noGreeting.
Status awaitGreeting(Connection& connection, const NetTimeouts& timeouts);

// The problem of a plain connection whose server never greeted: on a port that speaks TLS from
// the start (993, 465) the likely cause and what to choose instead; elsewhere that the server
// did not answer.
Error noGreeting(std::string_view host, std::uint16_t port);

// "Couldn't connect to %s. Check the server name, port and security. (%v)"
Error cantConnect(std::string_view host, std::uint16_t port, const Error& cause);
// The `problem` for a server that will not encrypt the connection (it refuses or does not offer
// STARTTLS): the way for such a server on this computer is the engine's HTTP interface.
Error encryptionRefused(std::string_view host, std::uint16_t port, const Error& cause);

}  // namespace velmora::net
