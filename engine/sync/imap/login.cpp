/*
 * Takes a connection from dialing to a signed-in client, or returns the first failure. The steps
 * run in a fixed order: greeting, then STARTTLS if configured, then the sign-in, so with
 * "starttls" no credentials leave before the upgrade has succeeded. The step that failed decides
 * the wording: up to STARTTLS, errors become connection problems, and from there on sign-in
 * problems. A deadline on the connection bounds the steps after dialing and is lifted before the
 * client is handed over.
 */
#include "sync/imap/login.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sync/imap/errors.hpp"

namespace velmora::imap {

Error stoppedAnswering(std::string_view host) {
  return problem(fmt::format("{} stopped answering. Try again later.", host));
}

namespace {

Error droppedWhileSigningIn(std::string_view host, const Error& cause) {
  return problem(fmt::format("The connection to {} dropped while signing in. Try again. ({})", host, cause.text()));
}

Error notAccepted(std::string_view host) {
  return problem(fmt::format("{} didn't accept the username or password. Reconnect the account and try again.", host))
      .also(net::kSignInRefused);
}

// Before the login: a stall is "stopped answering", anything else means the server could not
// be reached safely.
Error beforeLogin(const ImapServer& s, const Error& e) {
  // Cancellation passes through unchanged, so a caller can tell its own stop from a server fault.
  if (e.is(net::kCancelled)) return e;
  if (e.is(net::kTimedOut)) return stoppedAnswering(s.host);
  return net::cantConnect(s.host, s.port, e);
}

}  // namespace

Result<std::unique_ptr<Client>> loginIMAP(const ImapServer& server, const std::string& user,
                                          const std::string& password, UnsolicitedHandler unsolicited,
                                          net::SaslClient* sasl, const ImapConfig& config, std::stop_token stop) {
  const auto started = net::Clock::now();
  // Counted from before the dial, so time spent connecting is taken from what the later steps may
  // use.
  const auto establishBy = started + config.timeouts.establish;
  net::ConnectOptions options;
  options.host = server.host;
  options.port = server.port;
  options.security = server.security;
  options.timeouts = config.timeouts;
  options.trust = config.trust;
  options.opCap = config.timeouts.stall;
  auto conn = net::Connection::open(options, stop);
  if (!conn) return fail(conn.error());
  conn->setDeadline(establishBy);
  auto client = std::make_unique<Client>(std::move(*conn), std::move(unsolicited), config.limits);

  if (auto greeted = net::awaitGreeting(client->connection(), config.timeouts); !greeted) {
    // An error that is already a user-facing problem keeps its text; beforeLogin would wrap it in
    // a second one.
    if (greeted.error().is(kProblem)) return fail(greeted.error());
    return fail(beforeLogin(server, greeted.error()));
  }
  auto greeting = client->readGreeting();
  if (!greeting) return fail(beforeLogin(server, greeting.error()));
  if (server.security == "starttls") {
    // A server that claims the session is already authenticated leaves no moment to encrypt.
    if (*greeting == Condition::Preauth) {
      client->close();
      return fail(net::cantConnect(server.host, server.port, Error{"the server skipped STARTTLS (PREAUTH)"}));
    }
    if (auto s = client->startTls(); !s) {
      client->close();
      // A refused STARTTLS ends the attempt; there is no fallback to signing in unencrypted.
      if (s.error().is(kServerRefused)) return fail(net::encryptionRefused(server.host, server.port, s.error()));
      return fail(beforeLogin(server, s.error()));
    }
  }
  // The session is already authenticated, so no credentials are sent. Capabilities are asked for
  // only if they are not yet known.
  if (*greeting == Condition::Preauth) {
    if (!client->capabilities().known())
      if (auto s = client->refreshCapabilities(); !s) return fail(droppedWhileSigningIn(server.host, s.error()));
    client->connection().setDeadline(net::Clock::time_point::max());
    return client;
  }

  // The login gets its own timeout but never more than the time left: with 60 s to establish, 50 s
  // used and a 30 s login timeout, it has 10 s.
  client->connection().setDeadline(std::min(establishBy, net::Clock::now() + config.timeouts.login));
  Status signedIn = sasl ? client->authenticate(*sasl) : client->login(user, password);
  if (!signedIn) {
    const Error& e = signedIn.error();
    client->close();
    if (e.is(net::kCancelled)) return fail(e);
    if (e.is(net::kTimedOut)) return fail(stoppedAnswering(server.host));
    if (isRefusal(e)) return fail(notAccepted(server.host));
    return fail(droppedWhileSigningIn(server.host, e));
  }
  // The deadline is a fixed point in time, so left in place it would cut off the caller's later
  // commands.
  client->connection().setDeadline(net::Clock::time_point::max());
  return client;
}

}  // namespace velmora::imap
