#pragma once
// How every handler reads its JSON body and writes its answer.
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/http/read_bounded.hpp"
#include "core/http/request.hpp"
#include "core/json/record.hpp"

namespace velmora::http {

// The whole answer: error → 404/400/500 with {"error": text}; no error and no value → 204;
// a value → 200 with the value and a newline. Content-Type is application/json in every case.
// The encoded value is taken over, so a large answer reaches the connection without a copy.
void respond(ResponseWriter& w, std::optional<json::Encoded> value, const std::optional<Error>& error);

inline void respondError(ResponseWriter& w, const Error& e) { respond(w, std::nullopt, e); }
inline void respondNothing(ResponseWriter& w) { respond(w, std::nullopt, std::nullopt); }
template <class T>
void respondValue(ResponseWriter& w, const T& value) {
  respond(w, json::encode(value), std::nullopt);
}
template <class T>
void respondResult(ResponseWriter& w, const Result<T>& r) {
  if (r)
    respondValue(w, *r);
  else
    respondError(w, r.error());
}
inline void respondStatus(ResponseWriter& w, const Status& s) {
  if (s)
    respondNothing(w);
  else
    respondError(w, s.error());
}

// A JSON answer written piece by piece as `produce` makes it, for lists too long to hold whole:
// the body is what `respond` would send for the same text. `produce` hands its pieces to the
// sink it is given, which answers false once the client is gone. An error before the first piece
// is answered as `respond` answers it; one after that cuts the answer off (`cutOff`).
using PieceSink = std::function<bool(std::string_view)>;
void respondInPieces(ResponseWriter& w, const std::function<Status(const PieceSink&)>& produce);

// A plain-text answer: the text and one newline, "text/plain; charset=utf-8".
void plainText(ResponseWriter& w, int status, std::string_view text);

// Checks the body against the cap and the one-value rule; answers 400 itself and reports false
// when the body does not decode.
Status decodeBody(Request& r, Status (*use)(const json::Node&, void*), void* context);
bool answerDecodeFailure(ResponseWriter& w, const Status& s);

template <class T>
bool decode(ResponseWriter& w, Request& r, T& destination) {
  auto s = decodeBody(
      r, [](const json::Node& n, void* p) { return json::Codec<T>::decode(n, *static_cast<T*>(p)); },
      &destination);
  return answerDecodeFailure(w, s);
}

}  // namespace velmora::http
