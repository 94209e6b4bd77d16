// The reading of a reply off the connection, apart from the reply's rules in reply.cpp, so that
// those rules and their fuzz target build without the transport.
#include "sync/smtp/reply.hpp"

namespace velmora::smtp {

Result<smtpReply> readReply(net::Connection& connection) {
  smtpReply reply;
  for (std::size_t n = 0;; ++n) {
    if (n >= kMaxReplyLines) return fail(limitExceeded().also(net::kTransport));
    auto line = connection.readLine(kMaxReplyLine);
    if (!line) return fail(line.error());
    auto more = addReplyLine(reply, *line, n == 0);
    if (!more) return fail(more.error());
    if (!*more) return reply;
  }
}

}  // namespace velmora::smtp
