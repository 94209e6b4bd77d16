#pragma once
// A tiny raw-socket HTTP client and a server fixture for tests on 127.0.0.1.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/http/request.hpp"
#include "core/http/server.hpp"

namespace velmora::http::testing {

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view bytes);
  // Reads one whole answer (Content-Length, chunked, or until close); nullopt on a closed or
  // failed connection.
  std::optional<Answer> read(bool head = false);
  // Reads whatever arrives until the given text has been seen; false when the connection ends first.
  bool readUntil(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // True when the server closes the connection within the wait.
  bool closedWithin(std::chrono::milliseconds wait);
  std::string received() const { return buffer_; }

 private:
  bool fill(std::chrono::milliseconds wait);
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection, read back whole.
std::optional<Answer> exchange(std::uint16_t port, std::string_view method, std::string_view target,
                               std::string_view body = {}, std::vector<std::pair<std::string, std::string>> headers = {});
std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers);

class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerLimits limits = {});
  ~RunningServer();
  std::uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }
  void stop();
  bool serveEndedCleanly() const { return served_; }

 private:
  Server server_;
  std::thread thread_;
  bool served_ = false;
};

}  // namespace velmora::http::testing
