// A fake mail server for one connection: the test scripts exactly what it sends and when.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/test_support.hpp"

namespace velmora::net::testing {

// Frees the session before its context and accepts either being null, so a half-built handshake
// cleans up after itself.
struct Peer::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

Peer::Peer(int fd) : fd_(fd) {}
Peer::~Peer() { close(); }

void Peer::limitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// The TLS closing message needs the socket still open, so it goes out first. SSL_set_fd leaves the
// descriptor to this class, which closes it separately. Setting it to -1 lets the destructor
// follow an explicit close.
void Peer::close() {
  if (tls_ && tls_->ssl) SSL_shutdown(tls_->ssl);
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A single write may take only part of the bytes, so this goes on until none are left. Empty input
// succeeds without writing.
bool Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = tls_ ? SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Both read methods share buffer_, since one read may bring more than was asked for. From "A\r\nB"
// this returns "A" and keeps "B" for the next call. A bare LF ends a line too; text without one at
// end of input is not returned.
std::optional<std::string> Peer::readLine() {
  for (;;) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[4096];
    long n = tls_ ? SSL_read(tls_->ssl, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Peer::readBytes(std::size_t n) {
  while (buffer_.size() < n) {
    char chunk[4096];
    long got = tls_ ? SSL_read(tls_->ssl, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  std::string bytes = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return bytes;
}

// tls_ is set only after the handshake succeeds, so send and the read methods stay on the plain
// socket until then, and a failed attempt frees its own state.
bool Peer::startTls(const CertFiles& cert) {
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls->ctx || SSL_CTX_use_certificate_chain_file(tls->ctx, cert.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls->ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  tls->ssl = SSL_new(tls->ctx);
  SSL_set_fd(tls->ssl, fd_);
  // Plain bytes read before the upgrade must not be taken for data that came through TLS.
  buffer_.clear();
  if (SSL_accept(tls->ssl) != 1) {
    // OpenSSL's error queue belongs to the thread, and old entries could confuse later calls on
    // it.
    ERR_clear_error();
    return false;
  }
  tls_ = std::move(tls);
  return true;
}

// Reads the raw socket and throws away what arrives, even under TLS, so only the end of the TCP
// connection counts. The deadline is fixed at the start: data arriving does not extend it. A
// timeout or poll error gives false.
bool Peer::waitForClose(std::chrono::milliseconds within) {
  pollfd p{fd_, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    long n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset connection makes recv fail, and that counts as closed as well.
    if (n <= 0) return true;
  }
}

// The socket is listening before the constructor returns, so a client may connect at once, even if
// the thread has not reached accept yet.
ScriptedServer::ScriptedServer(Script script) {
  // A client that gives up (a refused certificate, say) must not end the test process when the
  // script writes on: a write to a closed connection is a failed write, as in the real servers.
  ::signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, script = std::move(script)] {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The peer owns the accepted socket, so the connection closes when the script returns.
    Peer peer(fd);
    script(peer);
  });
}

void ScriptedServer::join() {
  if (thread_.joinable()) thread_.join();
}

ScriptedServer::~ScriptedServer() {
  // Wakes an accept that never got a client.
  ::shutdown(listenFd_, SHUT_RDWR);
  // The descriptor stays open until the thread is done with it, as a closed number could be reused
  // meanwhile. A script that is still running is waited for, not interrupted.
  join();
  ::close(listenFd_);
}

}  // namespace velmora::net::testing
