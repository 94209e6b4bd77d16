// The only translation unit that sees the HTTP parser. Sockets are plain blocking POSIX sockets
// with poll() for the read deadlines: one thread per connection reads requests, each handler
// runs on a thread of its own while the connection thread watches for the client going away.
#include "core/http/server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/base/log.hpp"
#include "core/http/response_writer.hpp"

namespace velmora::http {
namespace beasthttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

std::string systemError(int err) { return std::strerror(err); }

// Waits until fd is readable or the deadline passes; false on timeout or error.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up to poll's whole milliseconds: a limit never ends a wait before it is reached.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void sendRaw(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void refuse(int fd, int status, std::string_view detail = {}) {
  std::string reason = reasonPhrase(status);
  std::string line = std::to_string(status) + " " + reason;
  std::string body = detail.empty() ? line : std::string(detail);
  sendRaw(fd, "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The last coding of the Transfer-Encoding fields, lower-cased; empty when there are none.
std::string lastTransferCoding(const beasthttp::request_parser<beasthttp::string_body>::value_type& msg) {
  std::string last;
  for (const auto& field : msg) {
    if (field.name() != beasthttp::field::transfer_encoding) continue;
    std::string_view value(field.value().data(), field.value().size());
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        last.assign(coding);
        for (char& c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return last;
}

// Whether the Transfer-Encoding fields name any coding at all.
bool hasTransferEncoding(const beasthttp::request_parser<beasthttp::string_body>::value_type& msg) {
  return msg.find(beasthttp::field::transfer_encoding) != msg.end();
}

std::string peerAddress(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return {};
}

// Closes a connection refused on arrival. Request bytes already received are read first, as
// far as they are there, so that the close does not become a reset that destroys the answer.
void closeAfterRefusal(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

enum class ReadOutcome { Request, Closed, TimedOut, TooLargeHeader, Malformed };

constexpr std::string_view kBusyText = "the engine is busy; try again";

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  Handler handler;
  ServerLimits limits;
  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t port = 0;

  struct Connection {
    int fd;
    std::stop_source* stop = nullptr;  // the running request's, while a handler runs
    bool handling = false;             // a request of it is being answered
    bool authenticated = false;        // one of its requests showed the token
    bool evicted = false;              // closed to make room; its thread is on its way out
  };
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  // Every connection with a thread, by id: ids grow, so the oldest comes first.
  std::map<std::uint64_t, Connection> connections;
  std::size_t counted = 0;  // connections that hold a place under the cap (not evicted)
  std::uint64_t nextId = 0;
  std::size_t threads = 0;
  bool acceptFailing = false;  // descriptors ran out; logged once until accepting works again

  ~State() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    if (wakeFd >= 0) eventfd_write(wakeFd, 1);
    for (auto& [id, c] : connections) {
      ::shutdown(c.fd, SHUT_RDWR);
      if (c.stop) c.stop->request_stop();
    }
  }

  // Makes room for one more connection by closing the oldest one that never showed the token
  // and is not being answered; false when there is none. Called under `mu`.
  bool evictOneLocked() {
    for (auto& [id, c] : connections) {
      if (c.authenticated || c.handling || c.evicted) continue;
      c.evicted = true;
      --counted;
      ::shutdown(c.fd, SHUT_RDWR);
      return true;
    }
    return false;
  }

  void serveConnection(std::uint64_t id, int fd, std::string remote, Clock::time_point accepted);
  // `start`: when the request's first byte arrived (or was already buffered).
  ReadOutcome readRequest(int fd, std::string& buffer, Clock::time_point start, Request& out, bool& keepAlive,
                          int& version);
  // False when the request could not be given its hang-up watcher and was refused instead.
  bool runHandler(std::uint64_t id, int fd, Request& request, ConnectionWriter& writer);
};

Server::Server(Handler handler, ServerLimits limits) : state_(std::make_shared<State>()) {
  // A peer that vanishes mid-answer must give a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  state_->handler = std::move(handler);
  state_->limits = limits;
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  close();
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->threads == 0; });
}

Status Server::listen(std::string_view hostAndPort) {
  std::string text(hostAndPort);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + text + ": missing port in address");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  // getaddrinfo wraps a numeric service above 65535 silently; a port must be a plain decimal in range.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
    return fail("listen tcp " + text + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int r = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (r != 0) return fail("listen tcp " + text + ": " + ::gai_strerror(r));
  std::string lastError = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = systemError(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      lastError = "bind: " + systemError(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastError = "listen: " + systemError(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    state_->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                    : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    std::lock_guard lock(state_->mu);
    if (state_->listenFd >= 0) ::close(state_->listenFd);
    state_->listenFd = fd;
    ::freeaddrinfo(found);
    return {};
  }
  ::freeaddrinfo(found);
  return fail("listen tcp " + text + ": " + lastError);
}

void Server::setHandler(Handler handler) { state_->handler = std::move(handler); }

std::uint16_t Server::port() const { return state_->port; }

void Server::close() { state_->close(); }

Status Server::serve() {
  auto st = state_;
  if (st->listenFd < 0) return fail("http: server has no listener");
  for (;;) {
    pollfd p[2] = {{st->listenFd, POLLIN, 0}, {st->wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    {
      std::lock_guard lock(st->mu);
      if (st->closed) return {};
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("http: " + systemError(errno));
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(st->listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: back off instead of spinning, and say so once per episode
        // rather than every time round.
        if (!st->acceptFailing) logf("http: accept error: {}; retrying", systemError(errno));
        st->acceptFailing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::lock_guard lock(st->mu);
      if (st->closed) return {};
      return fail("http: accept: " + systemError(errno));
    }
    if (st->acceptFailing) {
      logf("http: accepting connections again");
      st->acceptFailing = false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint64_t id;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) {
        ::close(fd);
        return {};
      }
      // Connections that never showed the token give way first, so that whatever a local
      // process opens, the real client finds a place.
      if (st->counted >= st->limits.maxConnections && !st->evictOneLocked()) {
        refuse(fd, 503, "too many connections");
        closeAfterRefusal(fd);
        continue;
      }
      id = st->nextId++;
      st->connections[id] = State::Connection{fd};
      ++st->counted;
      ++st->threads;
    }
    try {
      std::thread([st, id, fd, remote = peerAddress(peer), now = Clock::now()] {
        st->serveConnection(id, fd, remote, now);
        std::lock_guard lock(st->mu);
        if (--st->threads == 0) st->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      refuse(fd, 503, kBusyText);
      std::lock_guard lock(st->mu);
      if (!st->connections[id].evicted) --st->counted;
      st->connections.erase(id);
      closeAfterRefusal(fd);
      if (--st->threads == 0) st->idle.notify_all();
    }
  }
}

ReadOutcome Server::State::readRequest(int fd, std::string& buffer, Clock::time_point start, Request& out,
                                       bool& keepAlive, int& version) {
  beasthttp::request_parser<beasthttp::string_body> parser;
  // The header is parsed on its own first, so that its fields are taken before any body or
  // trailer: a field in a chunked trailer (a token, say) never counts as a header.
  parser.eager(false);
  bool headerTaken = false;
  // Takes the header's fields; false when its Transfer-Encoding makes the body unframeable.
  auto takeHeader = [&] {
    headerTaken = true;
    // A body whose last coding is not chunked has no length the server can know; reading on
    // would take the body for a next request (RFC 9112, 6.3).
    if (hasTransferEncoding(parser.get()) && lastTransferCoding(parser.get()) != "chunked") return false;
    for (const auto& field : parser.get())
      out.headers.add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    parser.eager(true);
    return true;
  };
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(limits.maxBodyBytes);
  auto headerDeadline = start + limits.headerTimeout;
  auto wholeDeadline = start + limits.requestTimeout;
  bool tooLarge = false;
  bool continueSent = false;
  char chunk[16384];
  for (;;) {
    if (!buffer.empty()) {
      boost::system::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      if (ec == beasthttp::error::body_limit) {
        // The limit is checked against Content-Length once the fields are read.
        if (!headerTaken && !takeHeader()) return ReadOutcome::Malformed;
        tooLarge = true;
        break;
      }
      if (ec == beasthttp::error::header_limit) return ReadOutcome::TooLargeHeader;
      if (ec && ec != beasthttp::error::need_more) return ReadOutcome::Malformed;
      if (parser.is_header_done() && !headerTaken && !takeHeader()) return ReadOutcome::Malformed;
      if (parser.is_done()) break;
      if (parser.is_header_done() && !continueSent) {
        continueSent = true;
        auto expect = parser.get()[beasthttp::field::expect];
        if (expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0 &&
            parser.get().version() >= 11)
          sendRaw(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (used > 0 && !buffer.empty()) continue;
    }
    auto deadline = parser.is_header_done() ? wholeDeadline : std::min(headerDeadline, wholeDeadline);
    if (!waitReadable(fd, deadline)) return ReadOutcome::TimedOut;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadOutcome::Closed;
    // Header bytes beyond the limit are refused by the parser; do not let the buffer grow past it
    // before the parser has seen them.
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  auto& msg = parser.get();
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  std::string_view target = out.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target.front() != '/' && target != "*")) return ReadOutcome::Malformed;
  auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (auto hash = out.rawQuery.find('#'); hash != std::string::npos) out.rawQuery.resize(hash);
  if (!headerTaken) return ReadOutcome::Malformed;
  out.bodyTooLarge = tooLarge;
  if (!tooLarge) out.body = std::move(msg.body());
  keepAlive = msg.keep_alive() && !tooLarge;
  version = static_cast<int>(msg.version());
  return ReadOutcome::Request;
}

bool Server::State::runHandler(std::uint64_t id, int fd, Request& request, ConnectionWriter& writer) {
  std::stop_source stop;
  request.stop = stop.get_token();
  if (request.method == "HEAD") writer.stopAfterHeadHeader(&stop);
  {
    std::lock_guard lock(mu);
    Connection& c = connections.at(id);
    c.stop = &stop;
    c.handling = true;
    if (closed) stop.request_stop();
  }
  int done = ::eventfd(0, EFD_CLOEXEC);
  auto call = [&] {
    try {
      handler(writer, request);
    } catch (const std::exception& e) {
      logf("http: handler for {} {} failed: {}", request.method, request.path, e.what());
      writer.abortAfterFailure();
    } catch (...) {
      logf("http: handler for {} {} failed", request.method, request.path);
      writer.abortAfterFailure();
    }
    if (done >= 0) eventfd_write(done, 1);
  };
  std::thread worker;
  if (done >= 0) {
    try {
      worker = std::thread(call);
    } catch (const std::system_error&) {
    }
  }
  if (!worker.joinable()) {
    // Without its watcher a request would never learn that its client left, and a stream
    // opened then would live until exit: refuse it instead (descriptors or threads ran out).
    if (done >= 0) ::close(done);
    writer.header().set("Content-Type", "text/plain; charset=utf-8");
    writer.header().set("Connection", "close");
    writer.writeHeader(503);
    writer.write(kBusyText);
    writer.stopAfterHeadHeader(nullptr);
    std::lock_guard lock(mu);
    Connection& c = connections.at(id);
    c.stop = nullptr;
    c.handling = false;
    return false;
  } else {
    // The client going away (or the server closing) shows as a hang-up on the socket; pipelined
    // bytes of a next request do not wake this wait.
    bool watching = true;
    for (;;) {
      pollfd p[2] = {{done, POLLIN, 0}, {watching ? fd : -1, POLLRDHUP, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN) break;
      if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        stop.request_stop();
        watching = false;
      }
    }
    worker.join();
  }
  writer.stopAfterHeadHeader(nullptr);  // the stop source ends with this call
  if (done >= 0) ::close(done);
  std::lock_guard lock(mu);
  Connection& c = connections.at(id);
  c.stop = nullptr;
  c.handling = false;
  c.authenticated = c.authenticated || request.authenticated;
  return true;
}

void Server::State::serveConnection(std::uint64_t id, int fd, std::string remote, Clock::time_point accepted) {
  std::string buffer;
  bool drain = false;
  // A connection that has said nothing yet, a new one included, may wait for its next request as
  // long as a kept-alive one: browsers open connections before they need them and write on them
  // whenever they do, so closing one early turns a request written at that moment into a reset.
  // Silent connections hold no place when it is needed: at the cap they give way first. The
  // header and request limits count from the request's first byte.
  Clock::time_point waitingSince = accepted;
  for (;;) {
    if (buffer.empty() && !waitReadable(fd, waitingSince + limits.idleTimeout)) break;
    Clock::time_point start = Clock::now();
    Request request;
    request.remoteAddress = remote;
    bool keepAlive = false;
    int version = 11;
    auto outcome = readRequest(fd, buffer, start, request, keepAlive, version);
    if (outcome == ReadOutcome::TooLargeHeader) {
      refuse(fd, 431);
      drain = true;
      break;
    }
    if (outcome == ReadOutcome::Malformed) {
      refuse(fd, 400);
      drain = true;
      break;
    }
    if (outcome != ReadOutcome::Request) break;
    ConnectionWriter writer(fd, request.method == "HEAD", version, keepAlive);
    bool ran = runHandler(id, fd, request, writer);
    writer.finish();
    if (request.bodyTooLarge || !ran) drain = true;
    {
      std::lock_guard lock(mu);
      if (closed) break;
    }
    if (!writer.keepsConnection()) break;
    waitingSince = Clock::now();
  }
  if (drain) {
    // Unread request bytes would turn the close into a reset that can destroy the answer in
    // flight; read a bounded amount first so the client sees what we sent.
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    std::size_t total = 0;
    auto deadline = Clock::now() + std::min<Clock::duration>(limits.requestTimeout, std::chrono::seconds(5));
    while (total < 8 * 1024 * 1024 && waitReadable(fd, deadline)) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  {
    std::lock_guard lock(mu);
    if (!connections.at(id).evicted) --counted;
    connections.erase(id);
  }
  ::close(fd);
}

}  // namespace velmora::http
