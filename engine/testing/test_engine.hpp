#pragma once
// What the test-only engine programs of the browser tests share: each builds its own store and
// services, then serves the engine's route table the way the shipped engine does and hands the
// page the same handshake line.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/guard.hpp"
#include "core/http/router.hpp"
#include "core/http/server.hpp"

namespace velmora::testing {

inline int engineFailed(const std::string& what) {
  std::cerr << what << "\n";
  return 1;
}

// A test route's answer: what a fake outside service was asked, as JSON.
inline void answerJson(http::ResponseWriter& w, const nlohmann::json& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body.dump());
}

// Serves the router behind the engine's guard on loopback, for the desktop origins and the
// served page's, prints {"port", "token", ...handshake} and serves until standard input ends.
inline int serveTestEngine(http::Router& router, const std::string& pageOrigin, const std::string& token,
                           nlohmann::json handshake) {
  std::vector<std::string> origins = http::desktopOrigins();
  origins.push_back(pageOrigin);
  http::Server server(http::withAuth(origins, "Bearer " + token, router.handler()));
  if (auto bound = server.listen("127.0.0.1:0"); !bound) return engineFailed(bound.error().text());
  std::thread serving([&server] { (void)server.serve(); });
  handshake["port"] = server.port();
  handshake["token"] = token;
  std::cout << handshake.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.close();
  serving.join();
  return 0;
}

}  // namespace velmora::testing
