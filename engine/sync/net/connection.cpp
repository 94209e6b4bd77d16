// The one translation unit that drives sockets: Asio with OpenSSL, one io_context per connection,
// run on the owner's thread only for the length of each call, every call under a timer.
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <optional>

#include "sync/net/transport.hpp"

namespace velmora::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 16 * 1024;

Error transportError(const Sentinel& kind) { return Error::of(kind).also(kTransport); }
Error transportError(std::string text) { return Error{std::move(text)}.also(kTransport); }

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Connection::Impl {
  std::string host;
  std::uint16_t port = 0;
  NetTimeouts timeouts;
  TlsTrust trust;
  std::chrono::milliseconds opCap{};

  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{ioc, ctx};
  tcp::resolver resolver{ioc};
  asio::steady_timer timer{ioc};

  // Received bytes; those before `head` are consumed. Reads take from the front by moving
  // `head` rather than shifting what is left down after every line.
  std::string buffer;
  std::size_t head = 0;

  std::string_view pending() const { return std::string_view(buffer).substr(head); }
  void consume(std::size_t n) {
    head += n;
    if (head == buffer.size()) clearBuffer();
  }
  void clearBuffer() {
    buffer.clear();
    head = 0;
  }
  // Appends what a read brought, first dropping the consumed front once it is the larger part.
  void take(const char* bytes, std::size_t n) {
    if (head > 0 && head >= buffer.size() - head) {
      buffer.erase(0, head);
      head = 0;
    }
    buffer.append(bytes, n);
  }
  bool tls = false;
  bool tlsConfigured = false;
  Clock::time_point deadline = Clock::time_point::max();
  std::optional<Error> broken;  // once set, every later call answers it

  std::atomic<bool> stopped{false};
  std::atomic<bool> closedByOwner{false};
  std::mutex fdMutex;
  int fd = -1;  // published for shutdown() from other threads

  std::function<void(std::size_t)> bytesHook;

  std::uint64_t waitGeneration = 0;
  bool waiting = false;

  // Declared last so it is destroyed first: no stop can reach a half-destroyed connection.
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  tcp::socket& socket() { return stream.next_layer(); }

  // Safe from any thread: the kernel fails blocked and future reads and writes at once, and the
  // posted cancel wakes an io_context that waits on something without a socket (resolve).
  void interrupt() {
    {
      std::lock_guard lock(fdMutex);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    asio::post(ioc, [this] { cancelIo(); });
  }

  void cancelIo() {
    resolver.cancel();
    error_code ignored;
    socket().cancel(ignored);
  }

  void publishFd() {
    std::lock_guard lock(fdMutex);
    fd = socket().is_open() ? socket().native_handle() : -1;
  }

  Clock::time_point opDeadline(Clock::time_point extra = Clock::time_point::max()) const {
    auto now = Clock::now();
    auto capped = opCap.count() > 0 ? now + opCap : Clock::time_point::max();
    return std::min({deadline, capped, extra});
  }

  std::optional<Error> unusable() const {
    if (stopped) return transportError(kCancelled);
    if (closedByOwner) return transportError(kPeerClosed).wrap("closed");
    if (broken) return broken;
    return std::nullopt;
  }

  // Runs one asynchronous operation to completion or until `until`. `start` gets a completion
  // callback taking the error code. Returns the operation's code and whether the timer fired.
  template <class Start>
  std::pair<error_code, bool> run(Clock::time_point until, Start&& start) {
    error_code result = asio::error::would_block;
    bool done = false;
    bool timedOut = false;
    ioc.restart();
    start([&](const error_code& ec) {
      result = ec;
      done = true;
      timer.cancel();
    });
    if (!done) {
      timer.expires_at(until);
      timer.async_wait([&](const error_code& ec) {
        if (!ec && !done) {
          timedOut = true;
          cancelIo();
        }
      });
    }
    ioc.run();
    return {result, timedOut};
  }

  // Turns a failed operation into an error and marks the connection unusable.
  Error failure(const error_code& ec, bool timedOut) {
    Error e = stopped ? transportError(kCancelled)
              : timedOut ? transportError(kTimedOut)
              : (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                 ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                 closedByOwner)
                  ? transportError(kPeerClosed)
                  : transportError(ec.message());
    if (!broken) broken = e;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    return e;
  }

  Error breakWith(Error e) {
    if (!broken) broken = e;
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    return e;
  }

  // Appends what one read brings (at most kChunk bytes) to the buffer.
  Status readSome(Clock::time_point until) {
    std::array<char, kChunk> chunk;
    std::size_t got = 0;
    auto [ec, timedOut] = run(until, [&](auto done) {
      auto handler = [&, done](const error_code& e, std::size_t n) {
        got = n;
        done(e);
      };
      if (tls)
        stream.async_read_some(asio::buffer(chunk), handler);
      else
        socket().async_read_some(asio::buffer(chunk), handler);
    });
    take(chunk.data(), got);
    if (got > 0 && bytesHook) bytesHook(got);
    if (ec && got == 0) return fail(failure(ec, timedOut));
    return {};
  }

  Status handshake() {
    SSL* ssl = stream.native_handle();
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIpLiteral(host)) {
      // IP literals are matched against IP address entries and never sent as SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
        return fail(transportError("invalid server address"));
    } else {
      if (SSL_set1_host(ssl, host.c_str()) != 1) return fail(transportError("invalid server name"));
      if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail(transportError("invalid server name"));
    }
    auto until = opDeadline(Clock::now() + timeouts.tlsHandshake);
    auto [ec, timedOut] = run(until, [&](auto done) {
      stream.async_handshake(ssl::stream_base::client, [done](const error_code& e) { done(e); });
    });
    if (ec) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK && !stopped && !timedOut)
        return fail(breakWith(transportError(fmt::format("certificate not trusted: {}",
                                                         X509_verify_cert_error_string(verify)))));
      return fail(failure(ec, timedOut));
    }
    tls = true;
    return {};
  }

  Status configureTls() {
    try {
      ctx.set_verify_mode(ssl::verify_peer);
      if (trust.caFile.empty())
        ctx.set_default_verify_paths();
      else
        ctx.load_verify_file(trust.caFile);
    } catch (const boost::system::system_error& e) {
      return fail(transportError(fmt::format("loading trusted certificates: {}", e.what())));
    }
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // The stream's SSL object copied the context's settings when it was made, before these.
    SSL* ssl = stream.native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    tlsConfigured = true;
    return {};
  }

  Status dial(Security security) {
    auto until = Clock::now() + timeouts.dial;
    tcp::resolver::results_type endpoints;
    auto [rec, rTimedOut] = run(until, [&](auto done) {
      resolver.async_resolve(host, std::to_string(port),
                             [&, done](const error_code& e, tcp::resolver::results_type r) {
                               endpoints = std::move(r);
                               done(e);
                             });
    });
    if (rec) return fail(failure(rec, rTimedOut));
    if (security == Security::none) {
      // A loopback name that resolves elsewhere must not carry mail in the clear.
      for (const auto& entry : endpoints)
        if (!entry.endpoint().address().is_loopback())
          return fail(breakWith(problem(fmt::format(
              "{} needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer.", host))));
    }
    auto [cec, cTimedOut] = run(until, [&](auto done) {
      asio::async_connect(socket(), endpoints, [&, done](const error_code& e, const tcp::endpoint&) {
        publishFd();
        done(e);
      });
    });
    publishFd();
    if (stopped) return fail(failure(cec, cTimedOut));
    if (cec) return fail(failure(cec, cTimedOut));
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    return {};
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  if (!impl_) return;
  impl_->onStop.reset();
  std::lock_guard lock(impl_->fdMutex);
  impl_->fd = -1;
}

Result<Connection> Connection::open(const ConnectOptions& options, std::stop_token stop) {
  auto security = checkSecurity(options.host, options.security);
  if (!security) return fail(security.error());
  auto impl = std::make_unique<Impl>();
  impl->host = options.host;
  impl->port = options.port;
  impl->timeouts = options.timeouts;
  impl->trust = options.trust;
  impl->opCap = options.opCap;
  impl->deadline = Clock::now() + options.timeouts.establish;
  Impl* raw = impl.get();
  if (stop.stop_possible())
    impl->onStop.emplace(stop, std::function<void()>([raw] {
                           raw->stopped = true;
                           raw->interrupt();
                         }));
  if (stop.stop_requested()) return fail(transportError(kCancelled));
  if (*security != Security::none) {
    if (auto s = impl->configureTls(); !s) return fail(s.error());
  }
  if (auto s = impl->dial(*security); !s) {
    if (s.error().is(kProblem) || s.error().is(kCancelled)) return fail(s.error());
    return fail(cantConnect(options.host, options.port, s.error()));
  }
  if (*security == Security::tls) {
    if (auto s = impl->handshake(); !s) {
      if (s.error().is(kCancelled)) return fail(s.error());
      return fail(cantConnect(options.host, options.port, s.error()));
    }
  }
  return Connection(std::move(impl));
}

Status Connection::startTls() {
  Impl& c = *impl_;
  if (auto e = c.unusable()) return fail(*e);
  if (c.tls) return fail(transportError("the connection is already encrypted"));
  // Bytes that arrived before the handshake were never protected: whatever they say, they are
  // not the server's answers after the upgrade.
  c.clearBuffer();
  if (!c.tlsConfigured) {
    if (auto s = c.configureTls(); !s) return fail(c.breakWith(s.error()));
  }
  return c.handshake();
}

void Connection::setDeadline(Clock::time_point deadline) { impl_->deadline = deadline; }

Result<std::string> Connection::readLine(std::size_t maxLength) {
  Impl& c = *impl_;
  if (auto e = c.unusable()) return fail(*e);
  std::size_t scanned = 0;
  for (;;) {
    std::string_view pending = c.pending();
    auto lf = pending.find('\n', scanned);
    if (lf != std::string_view::npos) {
      std::size_t length = lf;
      if (length > 0 && pending[length - 1] == '\r') --length;
      if (length > maxLength) return fail(c.breakWith(limitExceeded().also(kTransport)));
      std::string line(pending.substr(0, length));
      c.consume(lf + 1);
      return line;
    }
    // Without a line end yet: give up before the buffer grows past the longest allowed line.
    if (pending.size() > maxLength + 1) return fail(c.breakWith(limitExceeded().also(kTransport)));
    scanned = pending.size();
    if (auto s = c.readSome(c.opDeadline()); !s) return fail(s.error());
  }
}

Result<std::string> Connection::readExact(std::size_t n, std::size_t limit) {
  Impl& c = *impl_;
  if (auto e = c.unusable()) return fail(*e);
  if (n > limit) return fail(c.breakWith(limitExceeded().also(kTransport)));
  std::string out;
  // Memory follows the bytes that actually arrive, never the announced size: room for more than
  // a few reads is made only as they come.
  out.reserve(std::min(n, 4 * kChunk));
  while (out.size() < n) {
    if (c.pending().empty()) {
      if (auto s = c.readSome(c.opDeadline()); !s) return fail(s.error());
    }
    std::string_view pending = c.pending();
    std::size_t take = std::min(n - out.size(), pending.size());
    out.append(pending.substr(0, take));
    c.consume(take);
  }
  return out;
}

Status Connection::write(std::string_view bytes) {
  Impl& c = *impl_;
  if (auto e = c.unusable()) return fail(*e);
  auto [ec, timedOut] = c.run(c.opDeadline(), [&](auto done) {
    auto handler = [done](const error_code& e, std::size_t) { done(e); };
    if (c.tls)
      asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()), handler);
    else
      asio::async_write(c.socket(), asio::buffer(bytes.data(), bytes.size()), handler);
  });
  if (ec) return fail(c.failure(ec, timedOut));
  return {};
}

Result<WaitOutcome> Connection::waitForData(Clock::time_point until, std::stop_token wake) {
  Impl& c = *impl_;
  if (auto e = c.unusable()) return fail(*e);
  if (!c.pending().empty()) return WaitOutcome::data;
  if (wake.stop_requested()) return WaitOutcome::woken;
  std::uint64_t generation = ++c.waitGeneration;
  std::atomic<bool> woken{false};
  c.waiting = true;
  std::optional<std::stop_callback<std::function<void()>>> onWake;
  if (wake.stop_possible())
    onWake.emplace(wake, std::function<void()>([&c, &woken, generation] {
                     woken = true;
                     // Runs on the owner's thread inside run(); a late wake after the wait has
                     // ended finds another generation and leaves the next call alone.
                     asio::post(c.ioc, [&c, generation] {
                       if (c.waiting && c.waitGeneration == generation) c.cancelIo();
                     });
                   }));
  std::array<char, kChunk> chunk;
  std::size_t got = 0;
  auto [ec, timedOut] = c.run(until, [&](auto done) {
    auto handler = [&, done](const error_code& e, std::size_t n) {
      got = n;
      done(e);
    };
    if (c.tls)
      c.stream.async_read_some(asio::buffer(chunk), handler);
    else
      c.socket().async_read_some(asio::buffer(chunk), handler);
  });
  c.waiting = false;
  onWake.reset();
  c.take(chunk.data(), got);
  if (got > 0) return WaitOutcome::data;
  if (c.stopped || c.closedByOwner) return fail(c.failure(ec, false));
  if (ec == asio::error::operation_aborted && woken) return WaitOutcome::woken;
  if (timedOut) return WaitOutcome::elapsed;
  if (!ec) return WaitOutcome::data;
  return fail(c.failure(ec, false));
}

void Connection::onBytes(std::function<void(std::size_t)> hook) { impl_->bytesHook = std::move(hook); }

void Connection::close() {
  if (!impl_) return;
  impl_->closedByOwner = true;
  impl_->interrupt();
}

bool Connection::isOpen() const { return impl_ && !impl_->unusable(); }
bool Connection::isTls() const { return impl_->tls; }
const std::string& Connection::host() const { return impl_->host; }
std::uint16_t Connection::port() const { return impl_->port; }
std::size_t Connection::buffered() const { return impl_->pending().size(); }

}  // namespace velmora::net
