/*
 * Turns handler results into HTTP answers and request bodies into decoded values. Errors are
 * mapped to a status in one place, which the piecewise writer and the decode helpers also use, so
 * a failure looks the same whichever way it arose. Header fields are set before the status and the
 * status before the body, since later header changes may come too late.
 */
#include "core/http/respond.hpp"

#include "core/base/log.hpp"
#include "core/http/guard.hpp"

namespace velmora::http {

void respond(ResponseWriter& w, std::optional<json::Encoded> value, const std::optional<Error>& error) {
  w.header().set("Content-Type", "application/json");
  int status;
  // An error outranks a value: when both are given, the value is dropped.
  if (error && error->is(kItemNotFound)) {
    status = 404;
  } else if (error && error->is(kRequestInvalid)) {
    status = 400;
  } else if (!error) {
    if (!value) {
      w.writeHeader(204);
      return;
    }
    w.writeHeader(200);
    std::string out = value->text.empty() ? std::string("null") : std::move(value->text);
    out += '\n';
    w.writeOwned(std::move(out));
    return;
  } else {
    // Only errors outside the two known kinds are logged, as 404 and 400 are answers to the
    // request itself.
    logLine(error->text());
    status = 500;
  }
  json::Writer body;
  body.beginObject().key("error").string(error->text()).endObject();
  std::string out = body.text();
  out += '\n';
  w.writeHeader(status);
  w.write(out);
}

void respondInPieces(ResponseWriter& w, const std::function<Status(const PieceSink&)>& produce) {
  bool begun = false;
  bool reachable = true;
  auto produced = produce([&](std::string_view piece) {
    // The 200 waits for the first piece, so that an earlier failure can still choose its own
    // status.
    if (!begun) {
      w.header().set("Content-Type", "application/json");
      w.writeHeader(200);
      begun = true;
    }
    reachable = w.write(piece);
    return reachable;
  });
  if (!produced) {
    if (begun)
      w.cutOff();
    else
      respond(w, std::nullopt, produced.error());
    return;
  }
  // Success without a single piece goes out as "null" and a newline, because an empty encoded text
  // is written that way.
  if (!begun) return respond(w, json::Encoded{}, std::nullopt);
  if (reachable) w.write("\n");
}

void plainText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string out(text);
  out += '\n';
  w.write(out);
}

Status decodeBody(Request& r, Status (*use)(const json::Node&, void*), void* context) {
  // The size is checked as well as the flag, so the cap also holds for a request that did not pass
  // the guard.
  if (r.bodyTooLarge || r.body.size() > kMaxBodyBytes)
    return fail(invalidRequest("invalid or oversized JSON request"));
  auto s = json::parseOne(r.body, use, context);
  if (s) return s;
  if (s.error().is(json::kTrailingData)) return fail(invalidRequest("expected one JSON object"));
  return fail(invalidRequest("invalid or oversized JSON request"));
}

bool answerDecodeFailure(ResponseWriter& w, const Status& s) {
  if (s) return true;
  respond(w, std::nullopt, s.error());
  return false;
}

}  // namespace velmora::http
