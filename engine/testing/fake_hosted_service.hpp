#pragma once
// A stand-in for the hosted assistant service on loopback, over TLS with a certificate from a
// test CA for the service's real host name; the client reaches it through a connect-to entry, so
// host-name and certificate checks still run. It speaks HTTP/1.1 itself (one exchange per
// connection), records every request, checks what every request of the assistant must carry,
// and answers from a script.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/https_client/https_client.hpp"
#include "testing/test_support.hpp"

namespace velmora::assistant::testing {

inline constexpr const char* kServiceBase = "https://api.brisel.app";

struct SeenCall {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return "";
  }
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};       // before the status line
  std::chrono::milliseconds trickle{0};     // between body bytes
  bool reset = false;                       // close without answering
};

inline Reply json200(const nlohmann::json& j) { return {200, j.dump(), {}, {}, {}, false}; }
// A long poll: the service holds the request open for `hold`, then answers (ended early only when
// the fake is torn down or the client goes away).
inline Reply longPoll(const nlohmann::json& j, std::chrono::milliseconds hold) { return {200, j.dump(), {}, hold, {}, false}; }
// A redirect to `location` (absolute or relative).
inline Reply redirectTo(std::string location, int status = 302) {
  return {status, "", {{"Location", std::move(location)}}, {}, {}, false};
}

class FakeHostedService {
 public:
  using Script = std::function<Reply(const SeenCall&)>;

  // `cert` is the certificate the fake presents (by default one for the service's host issued by
  // the test CA).
  explicit FakeHostedService(Script script = {}, std::optional<net::testing::CertFiles> cert = {})
      : script_(std::move(script)) {
    // A client that gave up must show up as a failed write here, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto pki = net::testing::makeTestPki(dir_.path(), {"api.brisel.app"});
    EXPECT_TRUE(pki.has_value());
    pki_ = *pki;
    cert_ = cert ? *cert : pki_.server;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeHostedService() {
    {
      std::lock_guard hold(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard hold(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listenFd_);
  }

  // Trust and connect-to entries that make the client reach this fake as the real host.
  web::ClientOptions clientOptions() const {
    web::ClientOptions o;
    o.caFile = pki_.caFile;
    o.connectTo = {"api.brisel.app:443:127.0.0.1:" + std::to_string(port_)};
    return o;
  }
  const net::testing::TestPki& pki() const { return pki_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void setScript(Script script) {
    std::lock_guard hold(mu_);
    script_ = std::move(script);
  }
  std::vector<SeenCall> calls() {
    std::lock_guard hold(mu_);
    return calls_;
  }
  std::size_t count(const std::string& path) {
    std::lock_guard hold(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.path == path;
    return n;
  }

 private:
  // False when the fake is being torn down, so a slow answer never holds a test up.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock hold(mu_);
    return !wake_.wait_for(hold, d, [this] { return stopping_.load(); });
  }

  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard hold(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    net::testing::Peer peer(fd);
    if (!peer.startTls(cert_)) return;
    SeenCall call;
    auto requestLine = peer.readLine();
    if (!requestLine) return;
    auto sp1 = requestLine->find(' '), sp2 = requestLine->rfind(' ');
    call.method = requestLine->substr(0, sp1);
    call.path = requestLine->substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    while (auto line = peer.readLine()) {
      if (line->empty()) break;
      auto colon = line->find(':');
      std::string name = line->substr(0, colon), value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      call.headers.emplace_back(name, value);
    }
    if (length > 0) {
      auto body = peer.readBytes(length);
      if (!body) return;
      call.body = *body;
    }
    Script script;
    {
      std::lock_guard hold(mu_);
      calls_.push_back(call);
      script = script_;
    }
    Reply reply = script ? script(call) : Reply{404, "", {}, {}, {}, false};
    if (reply.reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!peer.send(head)) return;
    if (reply.trickle.count() == 0) {
      (void)peer.send(reply.body);
      return;
    }
    for (char c : reply.body) {
      if (stopping_ || !peer.send(std::string_view(&c, 1))) return;
      if (!pause(reply.trickle)) return;
    }
  }

  net::testing::TempDir dir_;
  net::testing::TestPki pki_;
  net::testing::CertFiles cert_;
  Script script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<SeenCall> calls_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velmora::assistant::testing
