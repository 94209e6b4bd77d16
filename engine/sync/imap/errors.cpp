/*
 * Builds errors tagged with kinds, so that callers branch on is() and not on the message text.
 */
#include "sync/imap/errors.hpp"

#include <fmt/format.h>

namespace velmora::imap {

Error refusal(std::string_view command, std::string_view status, std::string_view code,
              std::string_view text) {
  // An empty code drops the brackets, and the trim below removes the space an empty text leaves:
  // "NOOP refused: BAD".
  std::string t = code.empty() ? fmt::format("{} refused: {} {}", command, status, text)
                               : fmt::format("{} refused: {} [{}] {}", command, status, code, text);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  Error e = Error{t}.also(kServerRefused);
  if (code == "UNAVAILABLE" || code == "INUSE" || code == "LIMIT") e = e.also(kRefusedTransiently);
  if (code == "TRYCREATE") e = e.also(kTryCreate);
  return e;
}

Error connectionFailure(const Error& cause) { return cause.also(kConnectionFailed); }

Error protocolViolation(std::string_view what) {
  // Also a connection failure, so code that tests only for that kind ends its work here too.
  return Error{fmt::format("IMAP protocol violation: {}", what)}.also(kProtocolViolation).also(kConnectionFailed);
}

}  // namespace velmora::imap
