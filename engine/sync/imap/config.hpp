#pragma once
// Everything an IMAP connection needs besides the account: timers, trust and parser limits,
// in one value so tests can shorten every timer.
#include "sync/imap/response_parser.hpp"
#include "sync/net/transport.hpp"

namespace velmora::imap {

struct ImapConfig {
  // dial, tlsHandshake, establish (connect through login), login, stall (watchdog), idle, poll.
  net::NetTimeouts timeouts{};
  net::TlsTrust trust{};
  ParserLimits limits{};
};

struct ImapServer {
  std::string host;
  std::uint16_t port = 0;
  std::string security;  // "tls", "starttls" or "none"
};

}  // namespace velmora::imap
