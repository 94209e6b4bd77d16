/*
 * Builds an smtpReply line by line and carries it through an Error and back. addReplyLine takes
 * the lines in order and reports whether another follows; replyError flattens the result to "CODE
 * text", and smtpReplyOf parses that text again, so a multi-line reply comes back as one joined
 * line.
 */
#include "sync/smtp/reply.hpp"

#include <fmt/format.h>

namespace velmora::smtp {

namespace {

Error malformed() { return Error{"malformed reply from the mail server"}.also(net::kTransport); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "NNN text" or "NNN" at the start of s, with a code of 200..599.
std::optional<smtpReply> parseCodeText(std::string_view s) {
  if (s.size() < 3 || !isDigit(s[0]) || !isDigit(s[1]) || !isDigit(s[2])) return std::nullopt;
  if (s.size() > 3 && s[3] != ' ') return std::nullopt;
  smtpReply r;
  r.code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
  r.lines.emplace_back(s.size() > 4 ? s.substr(4) : std::string_view());
  return r;
}

}  // namespace

std::string smtpReply::text() const {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

Result<bool> addReplyLine(smtpReply& reply, std::string_view s, bool first) {
  if (s.size() < 3 || !isDigit(s[0]) || !isDigit(s[1]) || !isDigit(s[2]) || s[0] < '2' || s[0] > '5')
    return fail(malformed());
  int code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
  // Each line of a multi-line reply repeats the code: "250-first" followed by "550 second" is an
  // error, and reply keeps only the first line.
  if (!first && code != reply.code) return fail(malformed());
  if (s.size() > 3 && s[3] != '-' && s[3] != ' ') return fail(malformed());
  reply.code = code;
  reply.lines.emplace_back(s.size() > 4 ? s.substr(4) : std::string_view());
  return s.size() > 3 && s[3] == '-';
}

Error replyError(const smtpReply& reply) {
  std::string text = fmt::format("{}", reply.code);
  if (auto t = reply.text(); !t.empty()) text += " " + t;
  return Error{std::move(text)}.also(kSmtpReply);
}

std::optional<smtpReply> smtpReplyOf(const Error& error) {
  if (!error.is(kSmtpReply)) return std::nullopt;
  std::string_view text = error.text();
  // context() puts "prefix: " in front; the reply is the last part that starts with a code.
  for (std::size_t at = 0;;) {
    // Stops at the first part that parses: in "sending: 550 a: b" the try at 0 fails, the one at 9
    // matches, and the ": " within the reply stays in its text.
    if (auto r = parseCodeText(text.substr(at))) return r;
    auto next = text.find(": ", at);
    if (next == std::string_view::npos) return std::nullopt;
    at = next + 2;
  }
}

}  // namespace velmora::smtp
