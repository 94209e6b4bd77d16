#pragma once
// SMTP replies: reading them within bounds, and keeping a refusal's code and text in the error
// value so that the caller can build a sentence from what the server said.
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "sync/net/transport.hpp"

namespace velmora::smtp {

// Marks an error whose text is a server reply "CODE text" (the server refused something).
inline const Sentinel kSmtpReply{"smtp reply"};

constexpr std::size_t kMaxReplyLine = 2048;  // well over the 512 bytes servers must keep to
constexpr std::size_t kMaxReplyLines = 128;

struct smtpReply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, without code and separator
  // All lines joined with a blank: the reply as one sentence.
  std::string text() const;
};

// Adds one received line to `reply` (the first line when `first`); true when more lines follow.
// A line that is not "CODE", "CODE text" or "CODE-text" with the reply's code is an error.
Result<bool> addReplyLine(smtpReply& reply, std::string_view line, bool first);

// Reads one complete reply (single- or multi-line). A malformed or over-long reply is a
// transport error: the conversation cannot go on after it.
Result<smtpReply> readReply(net::Connection& connection);

// "CODE text" as an error marked kSmtpReply.
Error replyError(const smtpReply& reply);
// The reply inside an error made by replyError, also after context()/wrap() added text around it.
std::optional<smtpReply> smtpReplyOf(const Error& error);

}  // namespace velmora::smtp
