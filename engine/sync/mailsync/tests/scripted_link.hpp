#pragma once
// An IMAP link to a scripted server on loopback, its greeting read: for tests that script exactly
// what the server answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "sync/imap/link.hpp"

namespace velmora::testing {

inline std::unique_ptr<imap::Link> scriptedLink(std::uint16_t port) {
  using namespace std::chrono_literals;
  net::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.security = "none";
  o.opCap = 10s;
  auto conn = net::Connection::open(o);
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return nullptr;
  conn->setTimeout(10s);
  auto client = std::make_unique<imap::Client>(std::move(*conn));
  EXPECT_TRUE(client->readGreeting());
  return std::make_unique<imap::Link>(std::move(client), "127.0.0.1", 10s, std::stop_token{});
}

}  // namespace velmora::testing
