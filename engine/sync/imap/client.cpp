// The command loop: tags, literals with continuation, response reading and dispatch.
#include "sync/imap/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sync/imap/errors.hpp"

namespace velmora::imap {

namespace {
// Upper bound for one read of literal data; a literal of 150000 bytes is read as 65536, 65536 and
// 18928.
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kWritePiece = 64 * 1024;
}  // namespace

// The limits are stored beside the parser because a command may change the parser's own, and
// execute puts these back after each read.
Client::Client(net::Connection connection, UnsolicitedHandler unsolicited, ParserLimits limits)
    : conn_(std::move(connection)), unsolicited_(std::move(unsolicited)), limits_(limits), parser_(limits) {}

std::string Client::nextTag() { return fmt::format("v{}", ++counter_); }

// Closes the connection before reporting, since the stream position is no longer known. An earlier
// BYE is added as the likely cause, except for a passed limit, which arose on this side.
Error Client::broken(Error e) {
  conn_.close();
  if (!bye_.empty() && !e.is(kLimitExceeded)) e = e.wrap(fmt::format("server said BYE: {}", bye_));
  return connectionFailure(e).also(net::kTransport);
}

Status Client::send(std::string_view bytes) {
  if (auto s = conn_.write(bytes); !s) return fail(broken(s.error()));
  return {};
}

// Alternates between asking the parser for a response and feeding it more bytes, and returns only
// a complete response or an error that has closed the connection.
Result<Response> Client::readResponse() {
  while (true) {
    auto r = parser_.next();
    if (!r) return fail(broken(r.error()));
    if (*r) {
      // Capabilities and BYE are recorded here, before any hook or handler sees the response, so
      // the commands need not collect them.
      noteCommon(**r);
      return std::move(**r);
    }
    // Literal bytes are taken exactly (binary-safe, in pieces as they arrive); text by lines,
    // whose breaks the transport strips and the parser needs back.
    if (size_t pending = parser_.literalPending(); pending > 0) {
      size_t piece = std::min(pending, kReadPiece);
      auto bytes = conn_.readExact(piece, piece);
      if (!bytes) return fail(broken(bytes.error()));
      parser_.feed(*bytes);
    } else {
      // The line limit is the parser's current one, which beforeRead may have lowered for this
      // response.
      auto line = conn_.readLine(parser_.limits().maxLineBytes);
      if (!line) return fail(broken(line.error()));
      parser_.feed(*line);
      parser_.feed("\r\n");
    }
  }
}

void Client::noteCommon(const Response& r) {
  if (r.kind == ResponseKind::Continuation) return;
  // A CAPABILITY code without names is ignored, so it cannot wipe the known list.
  if (r.code && r.code->name == "CAPABILITY" && !r.code->capabilities.empty()) caps_.replace(r.code->capabilities);
  if (auto* c = std::get_if<CapabilityData>(&r.data)) caps_.replace(c->names);
  // A BYE without text is stored as "BYE", because an empty bye_ means that none was seen.
  if (r.condition == Condition::Bye && r.kind == ResponseKind::Untagged) bye_ = r.text.empty() ? "BYE" : r.text;
}

void Client::dispatchUnsolicited(const Response& r) {
  // noteCommon has already stored this list.
  if (std::holds_alternative<CapabilityData>(r.data)) return;
  if (unsolicited_) unsolicited_(r);
}

// Text parts are gathered in one buffer and sent when a literal or the end of the command is
// reached. Refusals leave the connection open for the next command; transport and protocol
// failures close it.
Result<Response> Client::execute(std::string_view name, const CommandLine& line, const CommandHooks& hooks) {
  if (!conn_.isOpen()) return fail(connectionFailure(Error{"the IMAP connection is closed"}).also(net::kTransport));
  if (!idleTag_.empty()) return fail(Error{"a command was issued while idling"});
  std::string tag = nextTag();
  std::string out = tag + " ";
  size_t part = 0;
  auto finishRead = [&](Result<Response> r) -> Result<Response> {
    parser_.setLimits(limits_);
    return r;
  };
  // Reads until the tagged answer (done) or, while a literal or exchange waits, a continuation.
  auto readUntil = [&](bool wantContinuation) -> Result<Response> {
    while (true) {
      // Runs before every response, so a command can tighten the limits as its budget shrinks.
      if (hooks.beforeRead) hooks.beforeRead(parser_);
      auto r = readResponse();
      parser_.setLimits(limits_);
      if (!r) return r;
      if (r->kind == ResponseKind::Continuation) {
        if (wantContinuation) return r;
        if (!hooks.onContinuation) return fail(broken(protocolViolation("unexpected continuation request")));
        auto answer = hooks.onContinuation(*r);
        if (!answer) return fail(broken(answer.error()));
        if (auto s = send(*answer + "\r\n"); !s) return fail(s.error());
        continue;
      }
      if (r->kind == ResponseKind::Tagged) {
        // One command runs at a time, so another tag means that both sides have lost step.
        if (r->tag != tag) return fail(broken(protocolViolation("answer with an unknown tag")));
        return r;
      }
      bool taken = false;
      if (hooks.take) {
        auto t = hooks.take(*r);
        if (!t) return fail(broken(t.error()));
        taken = *t;
      }
      if (!taken) dispatchUnsolicited(*r);
    }
  };
  for (; part < line.size(); ++part) {
    const CommandPart& p = line[part];
    if (!p.literal) {
      out += p.text;
      continue;
    }
    // The server must agree before literal bytes follow: a five-byte first argument of LOGIN goes
    // out as "v3 LOGIN {5}" and then waits for the continuation.
    out += fmt::format("{{{}}}\r\n", p.text.size());
    if (auto s = send(out); !s) return fail(s.error());
    out.clear();
    auto r = readUntil(true);
    if (!r) return finishRead(r);
    // A tagged answer in place of the continuation ends the command, and the literal is not sent.
    if (r->kind == ResponseKind::Tagged) return finishRead(r->condition == Condition::Ok
                                                               ? Result<Response>(std::move(*r))
                                                               : fail(refusal(name, conditionName(r->condition),
                                                                              r->code ? r->code->name : "", r->text)));
    // Large literals go out in pieces, so an owner watching for a stall sees them move.
    for (std::size_t at = 0; at < p.text.size(); at += kWritePiece) {
      if (auto s = send(std::string_view(p.text).substr(at, kWritePiece)); !s) return fail(s.error());
      if (hooks.onProgress) hooks.onProgress();
    }
  }
  // Also carries text that follows the last literal.
  out += "\r\n";
  if (auto s = send(out); !s) return fail(s.error());
  auto r = readUntil(false);
  if (!r) return finishRead(r);
  if (r->condition != Condition::Ok)
    return finishRead(fail(refusal(name, conditionName(r->condition), r->code ? r->code->name : "", r->text)));
  return finishRead(r);
}

}  // namespace velmora::imap
