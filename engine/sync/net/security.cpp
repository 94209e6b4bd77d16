// The connection-security rule and the texts shared by every mail connection.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <string>

#include "sync/net/transport.hpp"

namespace velmora::net {

std::string address(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.find('\0') != std::string_view::npos) return false;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    // An IPv4 address written in its IPv6 form (::ffff:127.0.0.1) is as local as the IPv4 one.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return std::memcmp(&v6, &loopback, sizeof v6) == 0;
  }
  return false;
}

Result<Security> checkSecurity(std::string_view host, std::string_view security) {
  // The system's address functions read a name only up to a NUL, so "127.0.0.1\0.example.com"
  // would pass for this computer; no server name holds one.
  if (host.find('\0') != std::string_view::npos)
    return fail(problem("The server name contains a NUL character, which no server name has. Enter the name "
                        "again without it."));
  if (security == "tls") return Security::tls;
  if (security == "starttls") return Security::starttls;
  if (security == "none" && isLoopbackHost(host)) return Security::none;
  return fail(problem(fmt::format(
      "{} needs SSL/TLS or STARTTLS. Unencrypted connections are only allowed to this computer.", host)));
}

Error cantConnect(std::string_view host, std::uint16_t port, const Error& cause) {
  return problem(fmt::format("Couldn't connect to {}. Check the server name, port and security. ({})",
                             address(host, port), cause.text()))
      .also(kCantConnect);
}

Error encryptionRefused(std::string_view host, std::uint16_t port, const Error& cause) {
  return problem(fmt::format(
      "{} will not encrypt the connection ({}). Choose SSL/TLS if the server offers it. A server without TLS can be "
      "added only on this computer, through the engine's HTTP interface: see \"Adding a mail account\" in the "
      "README.",
      address(host, port), cause.text()));
}

Status awaitGreeting(Connection& connection, const NetTimeouts& timeouts) {
  // Without a window shorter than the whole establishment, silence is simply "stopped answering".
  if (connection.isTls() || timeouts.greeting >= timeouts.establish) return {};
  auto waited = connection.waitForData(Clock::now() + timeouts.greeting);
  if (!waited) return fail(waited.error());
  if (*waited == WaitOutcome::data) return {};
  connection.close();
  return fail(noGreeting(connection.host(), connection.port()));
}

Error noGreeting(std::string_view host, std::uint16_t port) {
  // The ports of IMAP and SMTP that speak TLS from the first byte: silence there is a server
  // waiting for the handshake. Anywhere else it is a server that has hung.
  if (port == 993 || port == 465)
    return problem(fmt::format(
                       "{} sent no greeting on port {}. This port likely expects SSL/TLS from the start: choose "
                       "SSL/TLS as the security, or the server's STARTTLS port.",
                       host, port))
        .also(kCantConnect);
  return problem(fmt::format("{} did not answer on port {}. Check the server name and port, or try again later.",
                             host, port))
      .also(kCantConnect);
}

}  // namespace velmora::net
