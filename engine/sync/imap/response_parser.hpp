#pragma once
// Incremental reader of server responses. Bytes are fed as they arrive; a response is handed
// out only when it is complete. Every line and literal is checked against the limits before it
// is buffered: an announced literal size is compared with the limits, never used to reserve
// memory, and a response that passes a limit fails with limitExceeded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "sync/imap/response.hpp"

namespace velmora::imap {

struct ParserLimits {
  size_t maxLineBytes = 16u << 20;     // text of one response outside its literals
  size_t maxLiteralBytes = 1u << 20;   // one literal
  size_t maxLiteralTotal = 8u << 20;   // all literals of one response
};

class ResponseParser {
 public:
  explicit ResponseParser(ParserLimits limits = {}) : limits_(limits) {}

  // Limits for the response that is being read or comes next.
  void setLimits(ParserLimits limits) { limits_ = limits; }
  const ParserLimits& limits() const { return limits_; }

  void feed(std::string_view bytes);

  // The next complete response; no value when more bytes are needed. After an error the
  // stream cannot be resynchronised and every later call gives the same error.
  Result<std::optional<Response>> next();

  // Literal bytes the current response still waits for (0 while reading text).
  size_t literalPending() const { return literalLeft_; }

  // Bytes received but not yet handed out as part of a response.
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  void compact();
  Result<std::optional<Response>> failWith(Error e);

  ParserLimits limits_;
  std::string buffer_;
  size_t start_ = 0;           // start of the response being framed
  size_t scan_ = 0;            // where framing resumes, relative to start_
  size_t lineStart_ = 0;       // start of the current line part, relative to start_
  size_t lineBytes_ = 0;       // text bytes of finished line parts of this response
  size_t literalTotal_ = 0;    // literal bytes announced in this response
  size_t literalLeft_ = 0;     // literal bytes still to arrive
  std::optional<Error> error_;
};

// Parses one complete response (text up to and including its final line break, literals
// inline). Used by the incremental reader; pure, for tests and fuzzing.
Result<Response> parseResponse(std::string_view raw);

}  // namespace velmora::imap
