#pragma once
// The answer side of one request on a real connection (internal to the server). Small answers
// go out whole with a Content-Length; once a handler flushes, or writes a lot, the answer
// becomes chunked (or, for HTTP/1.0, ends with the connection).
#include <stop_token>
#include <span>
#include <string>
#include <string_view>

#include "core/http/request.hpp"

namespace velmora::http {

std::string reasonPhrase(int status);

class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(int fd, bool head, int version, bool keepAlive)
      : fd_(fd), head_(head), version_(version), keepAlive_(keepAlive) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  // A whole body handed over before anything was sent is kept as it is and goes out with a
  // Content-Length, right behind the header in one send.
  bool writeOwned(std::string&& bytes) override;
  bool flush() override;
  int status() const override { return status_; }
  void cutOff() override { abortAfterFailure(); }

  // Sends whatever is still due once the handler returned.
  void finish();
  // The handler failed: answer 500 if nothing was sent yet, else cut the connection.
  void abortAfterFailure();
  bool keepsConnection() const { return keepAlive_ && !broken_; }
  // A HEAD answer is over once its header is out: `stop` is set then, so that a handler that
  // would stream (an event stream) ends instead of holding the connection.
  void stopAfterHeadHeader(std::stop_source* stop) { headStop_ = stop; }

 private:
  bool bodyAllowed() const;
  void commit(bool whole);
  bool sendAll(std::string_view bytes);
  bool sendAll(std::string_view first, std::string_view second);
  // Sends parts as one gather-send (repeated until all has left).
  bool sendParts(std::span<std::string_view> parts);
  // Sends body bytes, framed as one chunk when the answer is chunked.
  bool sendBody(std::string_view body);

  int fd_;
  bool head_;
  int version_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  std::size_t written_ = 0;  // body bytes the handler wrote (also for HEAD and bodiless answers)
  std::string pending_;
  std::stop_source* headStop_ = nullptr;
};

}  // namespace velmora::http
