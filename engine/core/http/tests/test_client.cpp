/*
 * Speaks HTTP/1.1 over a bare loopback socket, so tests can send exact bytes, and runs a real
 * server beside it. Incoming bytes collect in one buffer; parsing takes an answer off its front
 * and leaves any surplus for the next call, so one connection can carry several answers. Waits for
 * input go through poll, so a silent server gives a failed result, not a hang. The fixture listens
 * before its thread starts and joins that thread on stop.
 */
#include "core/http/tests/test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace velmora::http::testing {

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // With -1 the destructor skips close and the next send returns false, so a refused connection
    // surfaces as nullopt from exchange.
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop sends the rest; MSG_NOSIGNAL turns a
    // vanished peer into a false return instead of a fatal SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Client::fill(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero means the peer closed; callers cannot tell that from a timeout or an error, as each gives
  // false.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool Client::readUntil(std::string_view text, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (buffer_.find(text) == std::string::npos) {
    // The remaining time is worked out anew each round, so a trickle of bytes cannot stretch the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) return false;
  }
  return true;
}

bool Client::closedWithin(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<Answer> Client::read(bool head) {
  const auto wait = std::chrono::seconds(10);
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(wait)) return std::nullopt;
  std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  Answer a;
  auto firstLine = head_text.substr(0, head_text.find("\r\n"));
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and spans three characters.
  a.status = std::atoi(firstLine.substr(9, 3).c_str());
  std::size_t pos = firstLine.size() + 2;
  while (pos < head_text.size()) {
    auto eol = head_text.find("\r\n", pos);
    if (eol == std::string::npos) eol = head_text.size();
    auto line = head_text.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.add(line.substr(0, colon), value);
    pos = eol + 2;
  }
  // These answers carry no body even when a Content-Length is present, so waiting for one would
  // stall.
  if (head || a.status == 204 || a.status == 304) return a;
  if (a.headers.has("Content-Length")) {
    std::size_t n = std::stoull(a.headers.get("Content-Length"));
    while (buffer_.size() < n)
      if (!fill(wait)) return std::nullopt;
    a.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  } else if (a.headers.get("Transfer-Encoding") == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill(wait)) return std::nullopt;
      std::size_t size = std::stoull(buffer_.substr(0, eol), nullptr, 16);
      // Wait for the size line, the data and both line ends: "5" with "hello" needs 1 + 2 + 5 + 2
      // = 10 bytes. The zero chunk passes here too, which removes its closing blank line.
      while (buffer_.size() < eol + 2 + size + 2)
        if (!fill(wait)) return std::nullopt;
      a.body += buffer_.substr(eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    while (fill(wait)) {
    }
    a.body = std::move(buffer_);
    buffer_.clear();
  }
  return a;
}

std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    if (k == "Content-Length" || k == "Transfer-Encoding") hasLength = true;
  }
  // For these methods an empty body is still announced, with length 0.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::optional<Answer> exchange(std::uint16_t port, std::string_view method, std::string_view target,
                               std::string_view body, std::vector<std::pair<std::string, std::string>> headers) {
  Client c(port);
  if (!c.send(requestText(method, target, body, headers))) return std::nullopt;
  return c.read(method == "HEAD");
}

RunningServer::RunningServer(Handler handler, ServerLimits limits) : server_(std::move(handler), limits) {
  if (!server_.listen("127.0.0.1:0")) throw std::runtime_error("cannot listen");
  // The flag is written on this thread, so read it only after stop() has joined.
  thread_ = std::thread([this] { served_ = server_.serve().has_value(); });
}

RunningServer::~RunningServer() { stop(); }

void RunningServer::stop() {
  server_.close();
  // The destructor calls stop() again after a test did; joining twice would throw.
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::http::testing
