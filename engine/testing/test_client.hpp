/*
 * Sends a request as plain text and turns the raw reply into a status, headers and body. call does
 * the whole trip: requestText asks the server to close the connection, and that close is how the
 * read loop knows the reply is complete. For replies that stay open, readUntil works on a
 * connected socket and gathers text until a marker shows up. A failed connection shows as status
 * 0, not as an exception.
 */
#pragma once
// A minimal HTTP/1.1 client over a real loopback socket, one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

namespace testclient {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Returns -1 when nothing accepts the connection; otherwise the caller must close the socket.
inline int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An empty token leaves out the Authorization header, for requests without credentials. POST, PUT
// and PATCH state a length even for an empty body, as "Content-Length: 0".
inline std::string requestText(const std::string& method, const std::string& target, const std::string& token,
                               const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

inline Answer parse(const std::string& raw) {
  Answer a;
  auto headEnd = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, headEnd);
  // In "HTTP/1.1 200 OK" the code sits at positions 9 to 11. A shorter head leaves the status at
  // 0.
  if (head.size() > 12) a.status = std::stoi(head.substr(9, 3));
  std::size_t at = head.find("\r\n");
  // at stays on the line break before the next header, so each line starts two characters later.
  // The last header has no break after it, and next is then npos.
  while (at != std::string::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header keeps its last value.
      a.headers[name] = value;
    }
    at = next;
  }
  std::string body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
  // The lookup adds an empty "transfer-encoding" entry when the reply had none, which shows if a
  // test lists the headers.
  if (a.headers["transfer-encoding"] == "chunked") {
    std::string plain;
    std::size_t pos = 0;
    for (;;) {
      auto lineEnd = body.find("\r\n", pos);
      if (lineEnd == std::string::npos) break;
      std::size_t size = std::stoul(body.substr(pos, lineEnd - pos), nullptr, 16);
      if (size == 0) break;
      plain += body.substr(lineEnd + 2, size);
      // Skips the size line, the data and the break after it. In "5\r\nhello\r\n0\r\n\r\n" lineEnd
      // is 1, so the next size is read at 1 + 2 + 5 + 2 = 10. Sizes are hexadecimal: "1a" means 26
      // bytes.
      pos = lineEnd + 2 + size + 2;
    }
    body = plain;
  }
  a.body = body;
  return a;
}

inline Answer call(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& token, const std::string& body = "") {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string text = requestText(method, target, token, body);
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(raw);
}

// Opens a stream and reads until `until` has arrived (or the connection ends); the socket stays open.
inline std::string readUntil(int fd, const std::string& until, std::string& seen) {
  char buf[4096];
  // seen carries over between calls and may hold text past the marker. Asking again for a marker
  // already in it returns without reading.
  while (seen.find(until) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

}  // namespace testclient
