#pragma once
// What a handler sees of one HTTP exchange. Free of any networking library so that every handler
// can include it cheaply.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http {

// Header fields in arrival (or writing) order; names compare without regard to case.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value, "" when absent
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces every value
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Path parameters by name, already percent-decoded.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the path part of the target, still percent-encoded
  std::string rawQuery;  // after "?", still encoded
  Headers headers;
  std::string body;
  bool bodyTooLarge = false;  // the body passed the read cap; `body` then holds nothing
  Params params;              // filled by the router
  std::stop_token stop;       // set when the client goes away or the server closes
  std::string remoteAddress;
  // Set by the guard when the request showed the token. Its connection is then never closed to
  // make room for others: when connections run short, those that never showed it go first.
  bool authenticated = false;

  std::string param(std::string_view name) const;  // "" when absent
  // First value of a query parameter, "+" read as a blank, percent-decoded; "" when absent.
  std::string query(std::string_view name) const;
  // Every value of a repeated query parameter, in order, decoded the same way.
  std::vector<std::string> queryValues(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the answer; changes after the status line was sent have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts. A write without it means 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes; false once the client cannot be reached any more.
  virtual bool write(std::string_view bytes) = 0;
  // Appends body bytes the caller hands over: a writer that can keep them instead of copying
  // does, so a large answer is not copied again on its way out.
  virtual bool writeOwned(std::string&& bytes) { return write(bytes); }
  // Sends everything written so far to the client now (streaming answers).
  virtual bool flush() = 0;
  // Whether flush() really sends partial answers (the in-process recorder does not).
  virtual bool canFlush() const { return true; }
  // The status set so far, 0 before writeHeader or a write.
  virtual int status() const = 0;
  // The answer begun cannot be completed: it must never reach the client looking whole. Nothing
  // sent yet becomes a 500; an answer already under way ends with the connection, unfinished.
  virtual void cutOff() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Percent-decoding of one path segment ("+" stays "+"); false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);

}  // namespace velmora::http
