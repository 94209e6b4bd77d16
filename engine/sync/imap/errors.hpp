#pragma once
// Kinds of IMAP failure. Mail work must tell a server that refuses one command (the item
// concerned is skipped) from a connection that can no longer be trusted (the work ends).
#include <string_view>

#include "core/base/error.hpp"

namespace velmora::imap {

// The server answered the command with NO or BAD.
inline const Sentinel kServerRefused{"server refused the command"};
// Refusal codes after which a retry later may succeed, so the work stops instead of
// counting the refusal against the item.
inline const Sentinel kRefusedTransiently{"server is temporarily unable to do this"};
// The refusal carried [TRYCREATE]: the destination folder does not exist.
inline const Sentinel kTryCreate{"destination folder does not exist"};
// The connection failed, closed, timed out or sent something this client cannot read.
inline const Sentinel kConnectionFailed{"IMAP connection failed"};
// The server sent bytes that are not a valid response.
inline const Sentinel kProtocolViolation{"IMAP protocol violation"};

// A NO or BAD answer: "<command> refused: <status> [<code>] <text>".
Error refusal(std::string_view command, std::string_view status, std::string_view code,
              std::string_view text);
// A transport-level failure; keeps the cause's kinds (e.g. limitExceeded) and adds kConnectionFailed.
Error connectionFailure(const Error& cause);
Error protocolViolation(std::string_view what);

inline bool isRefusal(const Error& e) { return e.is(kServerRefused); }

}  // namespace velmora::imap
