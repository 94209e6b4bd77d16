#pragma once
// The HTTP/1.1 server of the loopback interface: keep-alive, read limits on requests only, one
// thread per connection with handlers free to block, and close() that ends everything at once.
// The networking library stays inside server.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/base/error.hpp"
#include "core/http/request.hpp"

namespace velmora::http {

struct ServerLimits {
  std::chrono::milliseconds headerTimeout{5000};    // request header fully read, from its first byte
  std::chrono::milliseconds requestTimeout{15000};  // whole request, body included, from its first byte
  // A connection waiting for its next request, its first included: a browser's connection
  // opened ahead of need is as good as a kept-alive one.
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t maxHeaderBytes = 8192;
  // A body larger than this is not kept: the request arrives with bodyTooLarge set and the
  // connection is closed after the answer.
  std::size_t maxBodyBytes = 1024 * 1024;
  // Connections served at once, so that a flood of connections cannot use up the process's
  // descriptors. When all are taken, the oldest connection that never showed the token and is
  // not being answered is closed to make room (Request::authenticated); when there is none, the
  // new one is answered 503 and closed at once.
  std::size_t maxConnections = 256;
};

class Server {
 public:
  explicit Server(Handler handler, ServerLimits limits = {});
  ~Server();  // closes, then waits for connection threads to finish
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the handler, so the listener can be bound before the routes exist. Call before serve().
  void setHandler(Handler handler);

  // Binds a TCP listener on "host:port" (port "0" picks a free one).
  Status listen(std::string_view hostAndPort);
  std::uint16_t port() const;
  // Accepts and serves until close(); returns success when it ended because of close().
  Status serve();
  // Closes the listener and every connection, open streams included. Any thread, any time.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::http
